#pragma once
// The private CPython installation: where it lives and whether Python, pip and the Pix2Text
// modules are usable, with a short positive cache so status reports stay cheap.

#include <chrono>
#include <future>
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
#include "oshelpers/held_file.h"
#include "pyruntime/model_fetch.h"

namespace vellumo {

inline constexpr auto kReadyCacheTTL = std::chrono::seconds(30);

// Where the private Python and its packages come from. Handed in by start-up: the product's build
// constants, or the test host's environment.
struct RuntimeSources {
    std::vector<std::string> pythonMirrors;  // installer sources in the order tried, no trailing slash
    std::string packageIndex;  // PyPI mirror simple index
    std::string pythonSha256;  // lower-case hex SHA-256 of this platform's installer; empty refuses downloads
    // An interpreter used instead of the private installation's (empty: the layout's), and the
    // release line its --version must name. The product keeps both defaults.
    std::string pythonExe;
    std::string acceptedVersion = "3.12";
    // Where the service's models are fetched from, in the order tried. Empty: the client leaves the
    // models to the service, as the toolkit does by itself.
    std::vector<std::string> modelSources{};
};

// PIP_CONSTRAINT for every pip run of the client: the constraints shipped with it, written to the
// data folder and named as a file URL (pip splits the variable at white space), followed by any
// PIP_CONSTRAINT the client itself was given. Empty when the file cannot be written.
std::vector<std::pair<std::string, std::string>> pipConstraintEnv();

class PythonRuntime {
public:
    PythonRuntime(std::string version, RuntimeSources sources, NowFunc now = systemNow());

    void SetLogger(LogFunc logf);

    Result<std::string> installDir() const;
    Result<std::string> PythonPath() const;
    Result<std::string> ScriptsDir() const;
    Result<std::string> P2TPath() const;

    bool IsPythonReady();
    bool IsPipReady();
    bool IsPix2TextReadyQuick();

    bool IsModuleInstalled(std::string_view module);
    bool IsPackageInstalled(std::string_view package);

    void invalidateReadyCache();
    // The recognition service answering from this runtime's interpreter proves Python and the
    // Pix2Text modules work: their cached answers are renewed without running a check. pip is not
    // proven by it and keeps its own check.
    void confirmByRunningService();

    const std::string& version() const { return version_; }

    // Preparing the runtime: Python, then pip, then Pix2Text with its dependencies. They share one
    // lock with the pip installations below, so two callers never run two installers or two pip
    // installations at once; the lock is recursive because each of them calls the ones before it.
    MaybeError EnsurePython();
    MaybeError EnsurePip();
    MaybeError EnsurePix2Text();
    // For a start or a conversion: when the runtime is the one the last full pass of the checks
    // accepted (runtime_fingerprint.h), no check process runs; otherwise EnsurePix2Text.
    // `checked`, when given, says whether the checks ran.
    MaybeError PreparePix2Text(bool* checked = nullptr);
    // True, with the ready answers renewed, when the fingerprint matches; runs no interpreter.
    bool ReadyByFingerprint();
    // ReadyByFingerprint when a ready answer has run out; nothing while all are fresh.
    void refreshFromFingerprint();
    // After a failure the runtime itself may be at fault: the next preparation runs the checks.
    void ForgetFingerprint();
    MaybeError ValidatePix2Text();
    MaybeError RepairPix2TextDependencies();
    MaybeError InstallMissingModule(std::string_view module);

    // The models the service loads, as a step of their own (model_fetch.h). ModelsPresent runs no
    // interpreter. A fetch ends at once, its process tree killed, when `stop` is requested; what
    // arrived stays for the next fetch to resume.
    bool ModelStepEnabled() const;
    bool ModelsPresent() const;
    MaybeError FetchModels(std::stop_token stop, const ModelProgressFunc& progress);
    MaybeError ImportModelPack(std::stop_token stop, const std::string& zipPath, const ModelProgressFunc& progress);

    // The installer cache: a private folder in the client's data folder.
    std::string installerCacheDir() const;
    // Where the installer is fetched from, in the order tried; installerURL() is the first.
    std::vector<std::string> installerURLs() const;
    std::string installerURL() const;

    // The download client's limits; the product keeps kDownloadClient, tests shrink them.
    void setDownloadClient(const HttpClientConfig& config) { downloadClient_ = config; }

private:
    struct CacheEntry {
        bool ready = false;
        std::optional<SteadyClock::time_point> checkedAt;
        // A check under way: later callers wait for it and share its answer.
        std::optional<std::shared_future<bool>> inFlight;
        std::uint64_t generation = 0;  // invalidation drops the answers of checks begun before it
    };
    template <class Check>
    bool cached(CacheEntry& entry, Check check);
    bool checkPython();
    bool checkPip();
    bool checkPix2TextModules();
    // A successful validation confirms the Pix2Text entry of the cache.
    void markPix2TextReady();
    std::string fingerprintPath() const;
    void rememberFingerprint();
    // Runs an installing command through the command runner: logged and streamed, never cancelled.
    CommandRun run(std::string_view scope, const std::string& program, const std::vector<std::string>& args);
    std::string installerFileName() const;
    // The installer from the cache folder, verified, or freshly downloaded from the first source
    // that serves the pinned bytes; held open so the file checked is the file used.
    Result<HeldFile> downloadInstaller();
    // Streams the installer into `dest` through "<dest>.tmp", renamed only once its digest matches the pin.
    Result<HeldFile> downloadVerified(const std::string& url, const std::string& dest);
    void log(std::string_view scope, std::string_view line) const;
    MaybeError runModelScript(std::stop_token stop, const std::string& phase, std::vector<std::string> args,
                              const ModelProgressFunc& progress);

    std::string version_;
    RuntimeSources sources_;
    LogFunc logf_;
    NowFunc now_;
    std::mutex cacheMu_;
    CacheEntry python_, pip_, p2t_;

    std::recursive_mutex prepareMu_;
    HttpClientConfig downloadClient_ = kDownloadClient;
    std::mutex modelsMu_;  // one model fetch or pack import at a time
};

}  // namespace vellumo
