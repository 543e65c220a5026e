/*
 * Gets model files in place by running a script in the private Python and judging the run by what
 * it prints and leaves on disk. FetchModels and ImportModelPack take modelsMu_, build the
 * arguments and hand them to runModelScript, which deploys the script and feeds its output to a
 * ModelFetchReader. The reader turns JSON events into log lines and progress reports and remembers
 * how the script ended. A run succeeds only when the script reported "done" and the files in its
 * record are present with their sizes.
 */
#include "pyruntime/model_fetch.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/file_text.h"
#include "base/fs_path.h"
#include "base/strings.h"
#include "net/download_progress.h"
#include "oshelpers/app_paths.h"
#include "oshelpers/command_runner.h"
#include "pyruntime/model_fetch_script.h"
#include "pyruntime/model_homes.h"
#include "pyruntime/python_runtime.h"

namespace vellumo {

namespace fs = std::filesystem;

namespace {

std::string modelsRoot() { return utf8Path(fsPath(appDataDir()) / "models"); }

std::string mb(std::int64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / kBytesPerMB); }

// A listed path that stays inside the models folder, by the very rule the fetch script writes and
// reads its record by (safe_name in model_fetch.py): the two sides never disagree on a record.
bool safeRelative(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    // The explicit length 3 keeps the NUL in the set; without it the literal would end there and
    // the colon would be lost too.
    if (path.find_first_of(std::string_view("\\\0:", 3)) != std::string_view::npos) return false;
    for (std::size_t start = 0;;) {
        const std::size_t end = path.find('/', start);
        // Takes the parts between slashes in turn: "mfd/model.onnx" gives "mfd", then
        // "model.onnx", where end is npos and the path passes. "a//b" and "a/" both fail on an
        // empty part.
        const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        // Looks at the first part only, in any letter case: ".Cache/x" is refused, "mfd/.cache/x"
        // is not.
        if (start == 0 && asciiLower(part) == ".cache") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// A missing key or a value of the wrong kind gives the fallback, so an incomplete event or record
// needs no exception handling in the callers.
template <class T>
T field(const Json& j, const char* key, T fallback) {
    const auto it = j.find(key);
    if (it == j.end()) return fallback;
    if constexpr (std::is_same_v<T, std::string>) {
        return it->is_string() ? it->template get<std::string>() : fallback;
    } else {
        return it->is_number() ? it->template get<T>() : fallback;
    }
}

}  // namespace

std::string modelsRecordPath() { return utf8Path(fsPath(modelsRoot()) / "vellumo-models.json"); }

bool modelFilesPresent(const std::string& root) {
    auto text = readFileBytes(utf8Path(fsPath(root) / "vellumo-models.json"));
    if (!text) return false;
    // Parsed without exceptions: broken JSON gives a discarded value, which is not an object and
    // so counts as no models.
    const Json record = Json::parse(text.value(), nullptr, false);
    if (!record.is_object()) return false;
    const auto files = record.find("files");
    // An empty list has to fail here, since the loop below would pass it without looking at a
    // single file.
    if (files == record.end() || !files->is_array() || files->empty()) return false;
    for (const Json& file : *files) {
        if (!file.is_object()) return false;
        const std::string path = field<std::string>(file, "path", "");
        const std::int64_t size = field<std::int64_t>(file, "size", -1);
        // The path is checked before it is joined to the root, so no entry can point outside the
        // models folder. An entry without a size got -1 above and fails as well.
        if (!safeRelative(path) || size < 0) return false;
        std::error_code ec;
        const fs::path full = fsPath(root) / fsPath(path);
        if (!fs::is_regular_file(full, ec)) return false;
        const auto actual = fs::file_size(full, ec);
        // Only the size is compared, not the content, which keeps the check quick for large
        // models.
        if (ec || static_cast<std::int64_t>(actual) != size) return false;
    }
    return true;
}

std::string_view modelFetchScript() { return kModelFetchScript; }

Result<std::string> deployModelFetchScript() {
    const fs::path dir = fsPath(appDataDir()) / "scripts";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error(fmt::format("create {}: {}", utf8Path(dir), ec.message()));
    const std::string path = utf8Path(dir / "model_fetch.py");
    // Written when it differs, so a client update's script replaces an older copy; through a rename,
    // so a second fetch starting at the same moment reads one whole copy.
    auto current = readFileBytes(path);
    if (!current || current.value() != kModelFetchScript) {
        if (auto err = writeFileAtomically(path, kModelFetchScript)) return *err;
    }
    return path;
}

std::string hostOf(std::string_view url) {
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    if (const auto end = url.find_first_of("/?#"); end != std::string_view::npos) url = url.substr(0, end);
    if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    return std::string(url);
}

std::string modelProgressLine(const ModelProgress& p) {
    std::string line = fmt::format("第 {}/{} 个文件 {} · {} / {} MB", p.file, p.files, p.name, mb(p.doneBytes),
                                   mb(p.totalBytes));
    // Speed and remaining time are left out while unknown: a speed of 0 adds nothing, and neither
    // does the default secondsLeft of -1.
    if (p.bytesPerSecond > 0) line += fmt::format(" - {:.2f} MB/s", p.bytesPerSecond / kBytesPerMB);
    if (p.secondsLeft >= 0) line += " · 剩余 " + formatDuration(std::chrono::seconds(p.secondsLeft));
    return line;
}

ModelFetchReader::ModelFetchReader(std::string phase, LogFunc logf, ModelProgressFunc progress, NowFunc now)
    : phase_(std::move(phase)), logf_(std::move(logf)), progress_(std::move(progress)), now_(std::move(now)) {}

void ModelFetchReader::log(std::string_view scope, const std::string& line) {
    if (logf_) logf_(scope, line);
}

// A line that starts with "{" but does not parse, or has no "event" string, falls through to the
// log unchanged, so no output of the script or its libraries is swallowed.
void ModelFetchReader::onLine(std::string_view scope, std::string_view line) {
    if (!line.empty() && line.front() == '{') {
        const Json j = Json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("event") && j["event"].is_string()) {
            handle(scope, j);
            return;
        }
    }
    if (logf_) logf_(scope, line);
}

// Works out the log line and the report under mu_, as lines may arrive from both streams at once,
// but calls the log and progress functions only after unlocking. A callback may therefore ask
// failure() or done() without a deadlock.
void ModelFetchReader::handle(std::string_view scope, const Json& j) {
    const std::string event = j["event"].get<std::string>();
    std::optional<ModelProgress> report;
    std::optional<std::string> line;
    {
        std::lock_guard lock(mu_);
        if (event == "source") {
            // Kept for later events: progress reports take their host from it, and a
            // "sourceFailed" without a URL falls back to it.
            source_ = field<std::string>(j, "url", "");
            line = "下载源: " + source_;
        } else if (event == "plan") {
            const auto files = field<std::int64_t>(j, "files", 0);
            const auto missing = field<std::int64_t>(j, "missingFiles", 0);
            line = fmt::format("模型文件 {} 个，共 {} MB；需下载 {} 个，{} MB", files, mb(field<std::int64_t>(j, "bytes", 0)),
                               missing, mb(field<std::int64_t>(j, "missingBytes", 0)));
            // An import downloads nothing, so its line drops the missing counts.
            if (phase_ == "import") {
                line = fmt::format("模型文件 {} 个，共 {} MB", files, mb(field<std::int64_t>(j, "bytes", 0)));
            }
        } else if (event == "progress") {
            ModelProgress p;
            p.phase = phase_;
            p.file = field<std::int64_t>(j, "file", 0);
            p.files = field<std::int64_t>(j, "files", 0);
            p.name = field<std::string>(j, "name", "");
            p.doneBytes = field<std::int64_t>(j, "doneBytes", 0);
            p.totalBytes = field<std::int64_t>(j, "totalBytes", 0);
            p.bytesPerSecond = field<double>(j, "bytesPerSecond", 0.0);
            if (p.bytesPerSecond > 0 && p.totalBytes >= p.doneBytes) {
                // With 80 MB in total, 20 MB done and 4 MB per second, 60 / 4 gives 15 seconds.
                // Without a speed, or with more done than the total, secondsLeft stays -1.
                p.secondsLeft = std::llround(static_cast<double>(p.totalBytes - p.doneBytes) / p.bytesPerSecond);
            }
            if (phase_ == "fetch") p.source = hostOf(source_);
            report = p;
            // The log gets a line at most every 2 seconds, like the other downloads; the pages get
            // every report (the service throttles what it sends on).
            const auto now = now_();
            // Empty before the first report, which is therefore logged at once.
            if (!lastProgressLog_ || now - *lastProgressLog_ >= kProgressLogInterval) {
                lastProgressLog_ = now;
                line = modelProgressLine(p);
            }
        } else if (event == "sourceFailed") {
            const std::string url = field<std::string>(j, "url", source_);
            const std::string reason = field<std::string>(j, "reason", "");
            failedSources_.emplace_back(url, reason);
            line = fmt::format("下载源不可用 {}: {}", url, reason);
        } else if (event == "recordDamaged") {
            recordDamage_ = field<std::string>(j, "reason", "");
            line = "模型记录文件已损坏，模型将重新核对: " + *recordDamage_;
        } else if (event == "done") {
            done_ = true;
            line = fmt::format("模型已就绪: {} 个文件，{} MB", field<std::int64_t>(j, "files", 0),
                               mb(field<std::int64_t>(j, "bytes", 0)));
        } else if (event == "failed") {
            // Even an event without a reason sets failed_, to an empty text, so failure() still
            // reports it.
            failed_ = field<std::string>(j, "reason", "");
            line = "失败: " + *failed_;
        } else if (event == "check") {
            std::string missing;
            if (const auto it = j.find("missing"); it != j.end() && it->is_array()) {
                for (const Json& name : *it) {
                    if (!name.is_string()) continue;
                    if (!missing.empty()) missing += ", ";
                    missing += name.get<std::string>();
                }
            }
            line = missing.empty() ? "模型齐全" : "缺少模型: " + missing;
        } else {
            // An event unknown here is logged as its JSON instead of being dropped.
            line = j.dump();
        }
    }
    if (line) log(scope, *line);
    if (report && progress_) progress_(*report);
}

std::optional<std::string> ModelFetchReader::failure() const {
    std::lock_guard lock(mu_);
    if (!failed_) return std::nullopt;
    if (phase_ == "import") return std::string(kModelPackFailed) + *failed_;
    // The comparison is with the script's exact reason text; if the script words it differently,
    // the user gets that reason alone, without the list of sources.
    if (!failedSources_.empty() && failed_ == "all sources failed") {
        std::string text = std::string(kModelFetchFailed) + std::string(kAllSourcesFailed);
        for (const auto& [url, reason] : failedSources_) text += fmt::format("\n{}: {}", url, reason);
        // The models may all be in place: what could not be trusted was the record of them.
        if (recordDamage_) text += "\n本机的模型记录文件已损坏，无法确认已有的模型: " + *recordDamage_;
        return text;
    }
    return std::string(kModelFetchFailed) + *failed_;
}

bool ModelFetchReader::done() const {
    std::lock_guard lock(mu_);
    return done_;
}

bool PythonRuntime::ModelStepEnabled() const { return !sources_.modelSources.empty(); }

bool PythonRuntime::ModelsPresent() const { return modelFilesPresent(modelsRoot()); }

// Both callers hold modelsMu_ during the whole run. The outcomes at the end are tested in order,
// from the most telling cause to the least: cancellation, the script's own reason, the exit error,
// incomplete files.
MaybeError PythonRuntime::runModelScript(std::stop_token stop, const std::string& phase,
                                         std::vector<std::string> args, const ModelProgressFunc& progress) {
    const std::string_view scope = kModelScope;
    auto python = PythonPath();
    if (!python) return python.error();
    auto script = deployModelFetchScript();
    if (!script) return Error::wrap(script.error(), std::string(kModelFetchFailed) + script.error().text());
    args.insert(args.begin(), script.value());

    ModelFetchReader reader(phase, logf_, progress, now_);
    // Holds reader by reference, so it must not be used after this function returns.
    const LogFunc through = [&reader](std::string_view s, std::string_view line) { reader.onLine(s, line); };
    CommandRun run = runCommandWithLogContext(stop, scope, through, appDataDir(), python.value(), args, pix2textEnv());
    // Comes first because a script stopped halfway may also leave an error behind, which would
    // otherwise be shown as a failed download.
    if (stop.stop_requested()) return Error(std::string(kModelFetchCanceled));
    if (auto failure = reader.failure()) return Error(*failure);
    // The script gave no reason of its own, for example after an uncaught Python exception, so the
    // message carries the whole output.
    if (run.error) {
        const std::string prefix = phase == "import" ? std::string(kModelPackFailed) : "Pix2Text 模型下载脚本出错: ";
        return Error::wrap(*run.error, fmt::format("{}{}\n{}", prefix, run.error->text(), run.output));
    }
    // An exit without error is not enough: the "done" event must have come, and the record is
    // checked against the disk afresh.
    if (!reader.done() || !ModelsPresent()) {
        const std::string prefix = phase == "import" ? std::string(kModelPackFailed) : std::string(kModelFetchFailed);
        return Error(prefix + "模型文件不完整\n" + run.output);
    }
    return std::nullopt;
}

MaybeError PythonRuntime::FetchModels(std::stop_token stop, const ModelProgressFunc& progress) {
    // One fetch at a time: a second caller waits, then finds the models there.
    std::lock_guard lock(modelsMu_);
    if (ModelsPresent()) return std::nullopt;
    if (sources_.modelSources.empty()) return Error(std::string(kModelFetchFailed) + "没有可用的下载源");
    std::vector<std::string> args{"fetch"};
    // Each source gets its own option, in the configured order: two sources give "fetch --source A
    // --source B".
    for (const std::string& source : sources_.modelSources) {
        args.push_back("--source");
        args.push_back(source);
    }
    return runModelScript(stop, "fetch", std::move(args), progress);
}

MaybeError PythonRuntime::ImportModelPack(std::stop_token stop, const std::string& zipPath,
                                          const ModelProgressFunc& progress) {
    // The same lock as in FetchModels, so a fetch and an import never change the models folder
    // side by side. Models already present do not end an import early, as they do a fetch.
    std::lock_guard lock(modelsMu_);
    if (zipPath.empty()) return Error(std::string(kModelPackFailed) + "没有选择模型包");
    // Absolute, so a name starting with "-" can never read as an option of the script.
    std::error_code ec;
    const std::string absolute = utf8Path(fs::absolute(fsPath(zipPath), ec));
    if (ec) return Error(fmt::format("{}{}: {}", kModelPackFailed, zipPath, ec.message()));
    return runModelScript(stop, "import", {"import-pack", absolute}, progress);
}

}  // namespace vellumo
