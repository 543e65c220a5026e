#pragma once
// The models the recognition service loads, fetched as a visible step of their own: a script
// shipped inside the client (model_fetch.py) runs in the private Python with the toolkit's own
// download library and reports each step as a JSON line, which is read here into progress figures
// and readable log lines.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log_func.h"

namespace vellumo {

inline constexpr std::string_view kModelScope = "模型下载";
inline constexpr std::string_view kModelFetchFailed = "Pix2Text 模型下载失败: ";
inline constexpr std::string_view kAllSourcesFailed = "所有下载源均不可用";
inline constexpr std::string_view kModelPackFailed = "模型包导入失败: ";
inline constexpr std::string_view kModelFetchCanceled = "模型下载已取消";

// Where a fetch or a pack import stands.
struct ModelProgress {
    std::string phase;  // "fetch" or "import"
    std::int64_t file = 0;   // 1-based index of the file under way
    std::int64_t files = 0;  // files to fetch (or unpack) in all
    std::string name;        // "<repository>/<path>"
    std::int64_t doneBytes = 0;
    std::int64_t totalBytes = 0;
    double bytesPerSecond = 0;
    std::int64_t secondsLeft = -1;  // -1: not known yet
    std::string source;             // host of the source in use; empty for an import
};
using ModelProgressFunc = std::function<void(const ModelProgress&)>;

// The record a finished fetch or import leaves beside the model folders, and whether every file it
// lists is there with its size. Runs no interpreter: cheap enough for every service start.
std::string modelsRecordPath();
bool modelFilesPresent(const std::string& modelsRoot);

// The script as shipped; written into the data folder when the copy there differs.
std::string_view modelFetchScript();
Result<std::string> deployModelFetchScript();

// Reads the script's output, line by line from both of its streams (thread-safe): JSON lines become
// progress reports and log lines in words; anything else goes to the log as it is.
class ModelFetchReader {
public:
    ModelFetchReader(std::string phase, LogFunc logf, ModelProgressFunc progress, NowFunc now = systemNow());

    void onLine(std::string_view scope, std::string_view line);

    // The error text the script's end calls for: its own "failed" line read as a message, else
    // empty (the caller then reports the exit status with the output).
    std::optional<std::string> failure() const;
    bool done() const;

private:
    void handle(std::string_view scope, const Json& j);
    void log(std::string_view scope, const std::string& line);

    std::string phase_;
    LogFunc logf_;
    ModelProgressFunc progress_;
    NowFunc now_;

    mutable std::mutex mu_;
    std::string source_;  // the URL under way
    std::vector<std::pair<std::string, std::string>> failedSources_;  // url, reason
    std::optional<std::string> failed_;
    std::optional<std::string> recordDamage_;
    bool done_ = false;
    std::optional<SteadyClock::time_point> lastProgressLog_;
};

// "第 3/6 个文件 mfd/model.onnx · 12.0 / 80.5 MB - 4.20 MB/s · 剩余 16s": the log's progress line.
std::string modelProgressLine(const ModelProgress& p);

// The host of an address ("https://hf-mirror.com/x" -> "hf-mirror.com").
std::string hostOf(std::string_view url);

}  // namespace vellumo
