#pragma once
// Owns the one local Pix2Text recognition service process, sends it images, and runs the Pix2Text
// command line for PDF conversions.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log_func.h"

namespace vellumo {

class PythonRuntime;
class ServiceProcess;

inline constexpr std::string_view kStateStopped = "Stopped";
inline constexpr std::string_view kStateStarting = "Starting";
inline constexpr std::string_view kStateRunning = "Running";

inline constexpr int64_t kDefaultServicePort = 18898;
inline constexpr std::string_view kServiceScope = "Pix2Text服务";
inline constexpr std::string_view kConvertScope = "PDF转换";

struct ServiceState {
    std::string status;
    int64_t port = 0;
};

// The waits of a service start. Tests shrink them; the product uses the defaults.
struct StartTimings {
    std::chrono::milliseconds readyWindow = std::chrono::seconds(300);
    // A loopback connect each time: cheap, and a start is seen within a fifth of a second.
    std::chrono::milliseconds pollInterval = std::chrono::milliseconds(200);
    int attempts = 4;
};

// What one conversion run left; the paths are empty when it stopped before the command ran.
struct Conversion {
    std::string outputDir;
    std::string markdown;
    std::string log;  // the command's whole output, one line per output line
    MaybeError error;
};

struct Recognition {
    std::string raw;    // the whole answer body
    std::string text;   // extractText of it for a 2xx answer, else empty
    MaybeError error;
};

class Pix2TextRunner {
public:
    explicit Pix2TextRunner(PythonRuntime& runtime, StartTimings timings = {});
    // Kills the held service (and a start's process under way) and waits for its threads.
    ~Pix2TextRunner();

    Pix2TextRunner(const Pix2TextRunner&) = delete;
    Pix2TextRunner& operator=(const Pix2TextRunner&) = delete;

    void SetLogger(LogFunc logf);

    ServiceState Status();
    // Makes sure a service answers. One start at a time: a second caller waits for the first and
    // then finds its service running.
    MaybeError Start(int64_t preferredPort);
    // A start nobody waits on yet (the warm-up at launch): the service loads its models at a lower
    // scheduling priority and gets the normal one back once it answers. A Start meanwhile waits
    // for it and finds the service running.
    MaybeError StartInBackground(int64_t preferredPort);
    // Kills the held service with its whole process tree and cancels a start under way.
    MaybeError Stop();
    // Stop for good, when the client quits: from now on every start is refused, also one already
    // waiting for its turn, so no service can come up behind the quit.
    void shutdown();
    void setStopped();

    Recognition RecognizeImage(const std::string& imagePath);

    // Cancelling `stop` kills the conversion's process tree.
    // pageNumbers (0-based) limits the run to those pages; empty converts the whole file.
    Conversion ConvertPDFContext(std::stop_token stop, const std::string& pdfPath, const std::string& outputRoot,
                                 std::string_view languages, const std::vector<int64_t>& pageNumbers = {});
    Conversion ConvertPDF(const std::string& pdfPath, const std::string& outputRoot, std::string_view languages);

    // Starts `python -m pix2text.cli serve` on the port, its output streamed to the log.
    Result<std::shared_ptr<ServiceProcess>> startServerProcess(const std::string& python, int64_t port, bool background);

private:
    struct Watcher {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    enum class Wait { Ready, Exited, TimedOut, Cancelled, ModelsMissing };

    void log(std::string_view scope, std::string_view line) const;
    MaybeError startLocked(int64_t preferredPort, bool background);
    // One attempt: prepare, pick a port, launch, wait until it answers.
    struct Attempt;
    // `fullChecks`: the readiness checks run even when the runtime's fingerprint is unchanged.
    Attempt attemptStart(int64_t preferredPort, std::stop_token stop, bool fullChecks, bool background);
    Attempt startChecked(int64_t preferredPort, std::stop_token stop, bool background);
    // Between attempts: a missing module named in `text` is installed; false when none is named.
    std::optional<MaybeError> repairFrom(const std::string& text);
    // A service that misses a probe is let go only when no recognition is waiting on it.
    bool answersOrBusy(int64_t port) const;
    Wait waitUntilReady(const std::shared_ptr<ServiceProcess>& proc, int64_t port, std::stop_token stop);
    void watchExit(std::shared_ptr<ServiceProcess> proc);
    // setStopped for the exit watcher: only while `proc` is still the runner's process.
    void stopIfCurrent(const ServiceProcess* proc);
    std::shared_ptr<ServiceProcess> takeProcess();

    PythonRuntime& runtime_;
    StartTimings timings_;
    LogFunc logf_;

    std::mutex startMu_;  // serialises Start; never taken by Status or Stop

    std::mutex mu_;  // guards the fields below
    std::shared_ptr<ServiceProcess> service_;
    int64_t port_ = 0;
    std::string status_{kStateStopped};
    std::shared_ptr<ServiceProcess> starting_;  // the process of a start under way
    std::stop_source startStop_;                // Stop cancels the start under way through it
    bool closed_ = false;                       // shutdown() was called
    std::vector<Watcher> watchers_;

    std::atomic<int> requestsInFlight_{0};
};

// The service's readiness probe: GET / answering 2xx with {"message": "Welcome to Pix2Text Server!"}.
bool isReady(int64_t port);
// A loopback TCP port free at the moment of the test, from `preferred` (18898 when <= 0) upwards,
// never 65535; "no available port" when none is.
Result<int64_t> findAvailablePort(int64_t preferred);

// "en", "ch_sim" and "en,ch_sim" as given (trimmed); anything else "en,ch_sim".
std::string normalizeLanguages(std::string_view languages);
// The base name of a path without its last extension ("a.b.pdf" -> "a.b", "README" -> "README"),
// made a safe folder name.
std::string pdfOutputName(std::string_view absolutePath);
// A name that is a plain folder name on Linux and Windows alike: characters Windows forbids become
// "_", so do dots and spaces at its end (all of them in a name made only of dots and spaces, such as
// ".."), and a reserved device name (CON, NUL, COM1, ...) gets "_" in front.
std::string safeFolderName(std::string_view name);

}  // namespace vellumo
