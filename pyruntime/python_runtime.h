#pragma once
// The private CPython installation: where it lives and whether Python, pip and the Pix2Text
// modules are usable, with a short positive cache so status reports stay cheap.

#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log_func.h"
#include "net/http_client.h"
#include "net/http_clients.h"
#include "oshelpers/command_runner.h"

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

    // Preparing the runtime: Python, then pip, then Pix2Text with its dependencies. They share one
    // lock with the pip installations below, so two callers never run two installers or two pip
    // installations at once; the lock is recursive because each of them calls the ones before it.
    MaybeError EnsurePython();
    MaybeError EnsurePip();
    MaybeError EnsurePix2Text();
    MaybeError ValidatePix2Text();
    MaybeError RepairPix2TextDependencies();
    MaybeError InstallMissingModule(std::string_view module);

    // The installer from the cache folder, verified, or freshly downloaded and verified.
    Result<std::string> downloadInstaller();
    // Streams `url` into `dest` through "<dest>.tmp", renamed when complete and deleted on failure.
    // With `expectedSha256`, a body with another digest is deleted and reported instead.
    MaybeError downloadFile(const std::string& url, const std::string& dest, std::string_view expectedSha256 = {});
    std::string installerCacheDir() const;
    std::string installerFileName() const;
    std::string installerURL() const;

    // The download client's limits; the product keeps kDownloadClient, tests shrink them.
    void setDownloadClient(const HttpClientConfig& config) { downloadClient_ = config; }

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

    std::recursive_mutex prepareMu_;
    HttpClientConfig downloadClient_ = kDownloadClient;
};

}  // namespace vellumo
