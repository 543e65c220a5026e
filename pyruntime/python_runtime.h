#pragma once
// The private CPython installation: where it lives and whether Python, pip and the Pix2Text
// modules are usable, with a short positive cache so status reports stay cheap.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log_func.h"
#include "oshelpers/command_log.h"

namespace vellumo {

inline constexpr auto kReadyCacheTTL = std::chrono::seconds(30);

class PythonRuntime {
public:
    explicit PythonRuntime(std::string version, NowFunc now = systemNow());

    void SetLogger(LogFunc logf);

    Result<std::string> installDir() const;
    Result<std::string> PythonPath() const;
    Result<std::string> ScriptsDir() const;
    Result<std::string> P2TPath() const;

    bool IsPythonReady();
    bool IsPipReady();
    bool IsPix2TextReadyQuick();

    bool checkPython();
    bool checkPip();
    bool checkPix2TextModules();
    bool IsModuleInstalled(std::string_view module);
    bool IsPackageInstalled(std::string_view package);

    void invalidateReadyCache();
    // A successful validation confirms the Pix2Text entry of the cache.
    void markPix2TextReady();

    // Runs an installing command through the command runner: logged and streamed, never cancelled.
    CommandRun run(std::string_view scope, const std::string& program, const std::vector<std::string>& args);

    const std::string& version() const { return version_; }

private:
    struct CacheEntry {
        std::atomic<bool> ready{false};
        std::optional<SteadyClock::time_point> checkedAt;
    };
    template <class Check>
    bool cached(CacheEntry& entry, Check check);
    void log(std::string_view scope, std::string_view line) const;

    std::string version_;
    LogFunc logf_;
    NowFunc now_;
    std::mutex cacheMu_;
    CacheEntry python_, pip_, p2t_;
};

}  // namespace vellumo
