#include "p2t/pix2text_runner.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include <fmt/format.h>

#include "net/http_client.h"
#include "net/http_clients.h"
#include "base/utf8.h"
#include "oshelpers/app_paths.h"
#include "oshelpers/clipboard.h"
#include "oshelpers/command_runner.h"
#include "base/file_text.h"
#include "p2t/free_port.h"
#include "p2t/result_text.h"
#include "p2t/service_process.h"
#include "pyruntime/dependency_repair.h"
#include "pyruntime/model_homes.h"
#include "pyruntime/python_runtime.h"

namespace vellumo {

namespace {

constexpr std::string_view kWelcome = "Welcome to Pix2Text Server!";
constexpr std::string_view kModelsMissing = "Pix2Text 模型缺失且无法下载，服务无法加载模型";

std::string foreignListenerText(int64_t port) {
    return fmt::format("端口 {} 上应答的不是本程序启动的 Pix2Text 服务，不使用它", port);
}

}  // namespace

bool isReady(int64_t port) {
    HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}", port);
    auto response = HttpClient(kReadinessProbeClient).send(request);
    if (!response || !response.value().ok()) return false;
    const Json body = Json::parse(toValidUtf8(response.value().body), nullptr, false);
    if (!body.is_object()) return false;
    auto message = body.find("message");
    return message != body.end() && message->is_string() && message->get<std::string>() == kWelcome;
}

Result<int64_t> findAvailablePort(int64_t preferred) {
    for (int64_t port = preferred > 0 ? preferred : kDefaultServicePort; port < 65535; ++port) {
        if (canListenOnLoopback(static_cast<int>(port))) return port;
    }
    return Error("no available port");
}

Pix2TextRunner::Pix2TextRunner(PythonRuntime& runtime, StartTimings timings) : runtime_(runtime), timings_(timings) {}

Pix2TextRunner::~Pix2TextRunner() {
    std::shared_ptr<ServiceProcess> held;
    std::shared_ptr<ServiceProcess> starting;
    std::vector<Watcher> watchers;
    {
        std::lock_guard lock(mu_);
        held = std::move(service_);
        starting = starting_;
        startStop_.request_stop();
        watchers = std::move(watchers_);
    }
    if (held) held->kill();
    if (starting) starting->kill();
    watchers.clear();  // each ends once its process has ended, which the kills above ensure
}

void Pix2TextRunner::SetLogger(LogFunc logf) { logf_ = std::move(logf); }

void Pix2TextRunner::log(std::string_view scope, std::string_view line) const {
    if (logf_) logf_(scope, line);
}

ServiceState Pix2TextRunner::Status() {
    std::shared_ptr<ServiceProcess> probed;
    ServiceState state;
    {
        std::lock_guard lock(mu_);
        state = {status_, port_};
        if (status_ != kStateRunning || port_ <= 0) return state;
        probed = service_;
    }
    // The probe may take its whole time-out: other callers (a Stop, a status report) must not wait
    // behind it for the lock.
    if (answersOrBusy(state.port)) return state;
    std::shared_ptr<ServiceProcess> dropped;
    {
        std::lock_guard lock(mu_);
        // Only the service that missed the probe is let go; a start or stop meanwhile has decided.
        if (status_ == kStateRunning && port_ == state.port && service_ == probed) {
            dropped = std::move(service_);
            port_ = 0;
            status_ = kStateStopped;
        }
        state = {status_, port_};
    }
    // A service that stopped answering is let go; kill it rather than leave it running unseen.
    if (dropped) dropped->kill();
    return state;
}

MaybeError Pix2TextRunner::Stop() {
    std::shared_ptr<ServiceProcess> held;
    std::shared_ptr<ServiceProcess> starting;
    {
        std::lock_guard lock(mu_);
        held = std::move(service_);
        port_ = 0;
        status_ = kStateStopped;
        starting = starting_;
        startStop_.request_stop();
    }
    if (held) held->kill();
    if (starting) starting->kill();
    return {};
}

void Pix2TextRunner::setStopped() {
    std::shared_ptr<ServiceProcess> dropped;
    {
        std::lock_guard lock(mu_);
        dropped = std::move(service_);
        port_ = 0;
        status_ = kStateStopped;
    }
    if (dropped) dropped->kill();
}

void Pix2TextRunner::stopIfCurrent(const ServiceProcess* proc) {
    std::lock_guard lock(mu_);
    if (service_.get() != proc) return;
    service_.reset();
    port_ = 0;
    status_ = kStateStopped;
}

Result<std::shared_ptr<ServiceProcess>> Pix2TextRunner::startServerProcess(const std::string& python, int64_t port,
                                                                           bool background) {
    const std::vector<std::string> args{"-m", "pix2text.cli", "serve", "-l", "en,ch_sim",
                                        "-H", "127.0.0.1",    "-p",    std::to_string(port)};
    log(kServiceScope, "> " + quoteCommand(python, args));
    ProcessOptions options;
    options.program = python;
    options.args = args;
    options.workDir = appDataDir();
    options.env = pythonUtf8Env();
    options.dropInherited = droppedPythonVariables();
    for (auto& var : pix2textEnv()) options.env.push_back(std::move(var));
    options.background = background;
    return ServiceProcess::start(options, std::string(kServiceScope), logf_);
}

MaybeError Pix2TextRunner::Start(int64_t preferredPort) {
    // A second caller waits here and then finds the first caller's service answering.
    std::lock_guard start(startMu_);
    return startLocked(preferredPort, false);
}

MaybeError Pix2TextRunner::StartInBackground(int64_t preferredPort) {
    std::lock_guard start(startMu_);
    return startLocked(preferredPort, true);
}

void Pix2TextRunner::shutdown() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    Stop();
}

bool Pix2TextRunner::answersOrBusy(int64_t port) const {
    // A recognition in flight keeps a busy service from answering the probe in time; letting the
    // service go then would throw that recognition away.
    return isReady(port) || requestsInFlight_.load() > 0;
}

struct Pix2TextRunner::Attempt {
    enum class Outcome { Started, Cancelled, Failed } outcome = Outcome::Failed;
    Error error{""};                  // returned when no missing module is found in `output`
    std::optional<Error> retryError;  // kept as the last error when one is (and got installed)
    std::string output;               // where a missing module may be named
    bool checksSkipped = false;       // started on the fingerprint, without a check
};

std::optional<MaybeError> Pix2TextRunner::repairFrom(const std::string& text) {
    const std::string module = missingModuleFromText(text);
    if (module.empty()) return std::nullopt;
    return runtime_.InstallMissingModule(module);
}

MaybeError Pix2TextRunner::startLocked(int64_t preferredPort, bool background) {
    std::shared_ptr<ServiceProcess> replaced;
    std::stop_token stop;
    {
        std::lock_guard lock(mu_);
        if (closed_) return Error("程序正在退出，不再启动 Pix2Text 服务");
        if (status_ == kStateRunning && port_ > 0 && answersOrBusy(port_)) return {};
        // A held service that no longer answers is replaced: killed, not left running. The port
        // stays in the report until the start ends.
        replaced = std::move(service_);
        status_ = kStateStarting;
        startStop_ = std::stop_source();
        stop = startStop_.get_token();
    }
    if (replaced) replaced->kill();

    MaybeError lastError;
    bool fullChecks = false;
    for (int attempt = 1; attempt <= timings_.attempts; ++attempt) {
        if (attempt > 1) log(kServiceScope, fmt::format("正在第 {} 次重试启动服务", attempt));
        Attempt a = attemptStart(preferredPort, stop, fullChecks, background);
        switch (a.outcome) {
            case Attempt::Outcome::Started:
                return {};
            case Attempt::Outcome::Cancelled:
                setStopped();
                return Error("Pix2Text 服务启动已取消");
            case Attempt::Outcome::Failed:
                break;
        }
        setStopped();
        if (a.checksSkipped && !a.error.text().starts_with(kModelsMissing)) {
            // The unchanged fingerprint may hide a damaged file: the checks and their repairs run,
            // and this same attempt is made again.
            runtime_.ForgetFingerprint();
            fullChecks = true;
            log(kServiceScope, "服务启动失败，检查运行环境后重试");
            --attempt;
            continue;
        }
        if (!a.retryError) return a.error;
        auto repaired = repairFrom(a.output);
        if (!repaired) return a.error;
        if (*repaired) return *repaired;
        lastError = std::move(a.retryError);
    }
    setStopped();
    return lastError;
}

Pix2TextRunner::Attempt Pix2TextRunner::attemptStart(int64_t preferredPort, std::stop_token stop, bool fullChecks,
                                                     bool background) {
    using Outcome = Attempt::Outcome;
    bool checked = true;
    if (auto err = fullChecks ? runtime_.EnsurePix2Text() : runtime_.PreparePix2Text(&checked))
        return {Outcome::Failed, *err, {}, {}};
    Attempt a = startChecked(preferredPort, stop, background);
    a.checksSkipped = !checked;
    return a;
}

Pix2TextRunner::Attempt Pix2TextRunner::startChecked(int64_t preferredPort, std::stop_token stop, bool background) {
    using Outcome = Attempt::Outcome;
    auto python = runtime_.PythonPath();
    if (!python) return {Outcome::Failed, python.error(), {}, {}};
    auto port = findAvailablePort(preferredPort);
    if (!port) return {Outcome::Failed, port.error(), {}, {}};
    if (stop.stop_requested()) return {Outcome::Cancelled, Error(""), {}, {}};

    auto started = startServerProcess(python.value(), port.value(), background);
    if (!started) return {Outcome::Failed, started.error(), started.error(), started.error().text()};
    std::shared_ptr<ServiceProcess> proc = std::move(started).value();
    {
        // Registered under the lock so a Stop from now on finds and kills it.
        std::lock_guard lock(mu_);
        starting_ = proc;
    }
    const Wait outcome = waitUntilReady(proc, port.value(), stop);
    {
        // Decided under the lock: a Stop either comes before (and cancels) or finds the service.
        std::lock_guard lock(mu_);
        starting_.reset();
        if (outcome == Wait::Ready && !stop.stop_requested()) {
            service_ = proc;
            port_ = port.value();
            status_ = kStateRunning;
        } else if (outcome == Wait::Ready || outcome == Wait::Cancelled || stop.stop_requested()) {
            proc->kill();
            return {Outcome::Cancelled, Error(""), {}, {}};
        }
    }
    if (outcome == Wait::Ready) {
        // Its models are loaded: a recognition now waits on it.
        if (background) proc->setNormalPriority();
        watchExit(proc);
        return {Outcome::Started, Error(""), {}, {}};
    }
    if (outcome == Wait::ModelsMissing) proc->kill();
    if (outcome == Wait::ModelsMissing || outcome == Wait::Exited) {
        // A service that cannot have its models fails the same way on every attempt: said at once.
        const std::string output = proc->output();
        const std::string problem = modelProblemFromText(output);
        if (!problem.empty() && missingModuleFromText(output).empty()) {
            return {Outcome::Failed, Error(fmt::format("{}: {}\n{}", kModelsMissing, problem, output)), {}, output};
        }
    }
    if (outcome == Wait::Exited || outcome == Wait::ModelsMissing) {
        const std::string output = proc->output();
        MaybeError exitError = proc->exited().value_or(MaybeError{});
        const Error cause = exitError ? *exitError : Error("Pix2Text 服务已退出");
        return {Outcome::Failed, Error::wrap(cause, fmt::format("Pix2Text 服务启动失败: {}\n{}", cause.text(), output)),
                Error::wrap(cause, fmt::format("{}\n{}", cause.text(), output)), output};
    }
    proc->kill();
    const std::string output = proc->output();
    Error timeout("Pix2Text 服务启动超时\n" + output);
    return {Outcome::Failed, timeout, timeout, output};
}

Pix2TextRunner::Wait Pix2TextRunner::waitUntilReady(const std::shared_ptr<ServiceProcess>& proc, int64_t port,
                                                    std::stop_token stop) {
    const auto deadline = SteadyClock::now() + timings_.readyWindow;
    std::mutex sleepMu;
    std::condition_variable_any sleeper;
    bool foreignReported = false;
    while (SteadyClock::now() < deadline) {
        if (stop.stop_requested()) return Wait::Cancelled;
        // Exited first: a process that lost its port to another service must not adopt that one.
        if (proc->exited()) return Wait::Exited;
        if (isReady(port)) {
            if (proc->exited()) return Wait::Exited;
            // Anything may answer the welcome text; only our own process's listener is the service.
            if (proc->ownsListener(port)) return Wait::Ready;
            if (!foreignReported) log(kServiceScope, foreignListenerText(port));
            foreignReported = true;
        }
        // The service loads its models before it listens: once the toolkit has given up on one,
        // waiting out the deadline would only delay the same answer.
        if (!modelProblemFromText(proc->output()).empty()) return Wait::ModelsMissing;
        std::unique_lock lock(sleepMu);
        // Wakes early only when a Stop cancels the start.
        sleeper.wait_for(lock, stop, timings_.pollInterval, [] { return false; });
    }
    return stop.stop_requested() ? Wait::Cancelled : Wait::TimedOut;
}

void Pix2TextRunner::watchExit(std::shared_ptr<ServiceProcess> proc) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread watcher([this, proc = std::move(proc), done]() mutable {
        proc->waitExit();
        stopIfCurrent(proc.get());
        proc.reset();
        done->store(true);
    });
    std::lock_guard lock(mu_);
    std::erase_if(watchers_, [](Watcher& w) { return w.done->load(); });
    watchers_.push_back({std::move(watcher), std::move(done)});
}

Recognition Pix2TextRunner::RecognizeImage(const std::string& imagePath) {
    const ServiceState state = Status();
    if (state.status != kStateRunning || state.port == 0) return {{}, {}, Error("pix2text server is not running")};
    // Counted from here: other callers' probes may now miss while the service works on this image.
    struct InFlight {
        std::atomic<int>& n;
        explicit InFlight(std::atomic<int>& c) : n(c) { ++n; }
        ~InFlight() { --n; }
    } inFlight(requestsInFlight_);
    std::shared_ptr<ServiceProcess> service;
    {
        std::lock_guard lock(mu_);
        if (port_ == state.port) service = service_;
    }
    // The image goes only to a listener of the process this runner started: a program that took the
    // port after the service lost it must not receive the user's clipboard.
    if (!service || !service->ownsListener(state.port)) {
        if (service) {
            stopIfCurrent(service.get());
            service->kill();
        }
        return {{}, {}, Error(foreignListenerText(state.port) + "，未发送图片")};
    }
    // The image streams from its file into the request: it is never held in memory whole.
    auto size = readableFileSize(imagePath);
    if (!size) return {{}, {}, size.error()};
    if (size.value() > kMaxClipboardImageBytes) return {{}, {}, Error(clipboardImageTooLargeText())};

    HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}/pix2text", state.port);
    request.parts = {
        {.name = "image", .filePath = imagePath, .fileName = baseName(imagePath),
         .contentType = "application/octet-stream"},
        {.name = "file_type", .data = "text_formula"},
        {.name = "resized_shape", .data = "768"},
        {.name = "return_text", .data = "true"},
        {.name = "embed_sep", .data = " $, $ "},
        {.name = "isolated_sep", .data = "\n$$\n,\n$$\n"},
    };
    auto response = HttpClient(kRecognitionClient).send(request);
    if (!response) return {{}, {}, response.error()};
    HttpResponse& answer = response.value();
    if (!answer.ok()) return {std::move(answer.body), {}, Error(fmt::format("pix2text returned {}", answer.status()))};
    std::string text = extractText(answer.body);
    return {std::move(answer.body), std::move(text), {}};
}

}  // namespace vellumo
