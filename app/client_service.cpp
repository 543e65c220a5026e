#include "app/client_service.h"


#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/data_url.h"
#include "app/endpoints.h"
#include "base/file_text.h"
#include "base/local_time.h"
#include "base/fs_path.h"
#include "oshelpers/clipboard.h"
#include "oshelpers/hotkey.h"
#include "p2t/pix2text_runner.h"
#include "pyruntime/python_runtime.h"

namespace vellumo {

ClientService::ClientService(PythonRuntime& runtime, Pix2TextRunner& p2t, NowFunc now)
    : runtime_(runtime), p2t_(p2t), now_(std::move(now)) {}

ClientService::~ClientService() {
    quit_.request_stop();
    {
        std::lock_guard lock(batchMu_);
        if (batchCancel_) batchCancel_->request_stop();
    }
    std::unique_lock lock(tasksMu_);
    tasksDone_.wait(lock, [this] { return tasksRunning_ == 0; });
}

void ClientService::attachShell(DesktopShell* shell) { shell_ = shell; }

MaybeError ClientService::ServiceStartup() {
    auto stop = RegisterClipboardHotkey(kHotkeyName, [this] { recognizeInBackground(); });
    if (!stop) {
        // Not fatal: the rest of the client works without the hotkey, and without the start-up
        // update check.
        setError(stop.error());
        return {};
    }
    // The capture's hotkey beside it. Its failure is reported but changes nothing else: the
    // clipboard hotkey and the update check go on as before.
    auto captureStop =
        RegisterGlobalHotkey(HotkeyKeys::CtrlAltShiftM, kCaptureHotkeyName, [this] { captureInBackground(); });
    if (!captureStop) setError(captureStop.error());
    {
        std::lock_guard lock(mu_);
        hotkeyStop_ = std::move(stop).value();
        if (captureStop) captureHotkeyStop_ = std::move(captureStop).value();
    }
    if (auto err = startTask([this] { checkForUpdateOnStartup(); })) setError(err);
    return {};
}

MaybeError ClientService::startTask(std::function<void()> task) {
    {
        std::lock_guard lock(tasksMu_);
        ++tasksRunning_;
    }
    try {
        std::thread([this, task = std::move(task)] {
            task();
            std::lock_guard lock(tasksMu_);
            --tasksRunning_;
            tasksDone_.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        std::lock_guard lock(tasksMu_);
        --tasksRunning_;
        tasksDone_.notify_all();
        return Error(fmt::format("无法创建线程: {}", e.what()));
    }
    return std::nullopt;
}

void ClientService::recognizeInBackground() {
    if (auto err = startTask([this] { (void)RecognizeClipboardImage(); })) {
        setError(err);
        emit("公式识别", "error", err->text());
    }
}

void ClientService::captureInBackground() {
    if (auto err = startTask([this] { (void)RecognizeScreenRegion(); })) {
        setError(err);
        emit("公式识别", "error", err->text());
    }
}

void ClientService::checkForUpdateInBackground() {
    showMainWindow();
    if (auto err = startTask([this] { (void)checkForUpdate(false); })) setError(err);
}

MaybeError ClientService::ServiceShutdown() {
    // The application is ending, whichever way it was asked to: this is a quit.
    Quit();
    return {};
}

void ClientService::Shutdown() {
    std::function<void()> stop;
    std::function<void()> captureStop;
    {
        std::lock_guard lock(mu_);
        stop = std::move(hotkeyStop_);
        hotkeyStop_ = nullptr;
        captureStop = std::move(captureHotkeyStop_);
        captureHotkeyStop_ = nullptr;
    }
    if (stop) stop();
    if (captureStop) captureStop();
    (void)p2t_.Stop();
}

void ClientService::Quit() {
    Shutdown();
    // No service may come up behind the quit, also from a start already waiting for its turn.
    p2t_.shutdown();
    // Conversions and the batch end with their process trees; the start-up check stops waiting.
    quit_.request_stop();
    (void)CancelBatch();
    // The tasks see the quit at once; a short, bounded wait lets them reap what they started.
    std::unique_lock lock(tasksMu_);
    tasksDone_.wait_for(lock, std::chrono::seconds(5), [this] { return tasksRunning_ == 0; });
}

RuntimeStatus ClientService::GetStatus() {
    auto pythonPath = runtime_.PythonPath();
    const ServiceState service = p2t_.Status();
    std::string lastError;
    {
        std::lock_guard lock(mu_);
        lastError = lastError_;
    }
    // Just probed: a service that answers proves the interpreter and the Pix2Text modules work.
    if (service.status == kStateRunning) runtime_.confirmByRunningService();
    // An unchanged runtime answers from its fingerprint, without the checks' Python processes.
    runtime_.refreshFromFingerprint();
    RuntimeStatus s;
    s.PythonReady = runtime_.IsPythonReady();
    s.PipReady = runtime_.IsPipReady();
    s.Pix2TextReady = runtime_.IsPix2TextReadyQuick();
    // The folder that holds the installation folder; the interpreter sits one level deeper on
    // Linux (bin/python3) than on Windows, so it is taken from the layout, not by counting levels.
    auto install = runtime_.installDir();
    s.RuntimeRoot = pythonPath && install ? utf8Path(fsPath(install.value()).parent_path()) : ".";
    s.ClipboardImageOK = clipboardImageCached();

    s.AppVersion = kAppVersion;
    s.PythonVersion = kPythonVersion;
    s.PythonPath = pythonPath.valueOr("");
    s.Pix2TextStatus = service.status;
    s.Pix2TextPort = service.port;
    s.Hotkey = kHotkeyName;
    s.LastError = std::move(lastError);
    s.UpdateBaseURL = endpoints().updateBaseURL;
    // The page has its first answer: now the service may take the machine's time.
    warmUpServiceOnce();
    return s;
}

bool ClientService::clipboardImageCached() {
    {
        std::lock_guard lock(clipMu_);
        if (clipCachedAt_ && now_() - *clipCachedAt_ < kClipboardCacheTTL) return clipCachedOK_;
    }
    auto probed = ClipboardContainsImage();
    const bool ok = probed && probed.value();
    std::lock_guard lock(clipMu_);
    clipCachedOK_ = ok;
    clipCachedAt_ = now_();
    return ok;
}

void ClientService::addLog(std::string_view scope, std::string_view line) {
    CommandLog entry{formatRFC3339Local(std::chrono::system_clock::now()), std::string(scope), std::string(line)};
    std::string payload;
    const bool send = shell_ && shell_->applicationExists();
    if (send) payload = toWire(entry);
    {
        std::lock_guard lock(mu_);
        logs_.push_back(std::move(entry));
        while (logs_.size() > kMaxLogEntries) logs_.pop_front();
    }
    if (send) shell_->sendEvent(events::kLogEntry, payload);
}

LogFunc ClientService::logFunc() {
    return [this](std::string_view scope, std::string_view line) { addLog(scope, line); };
}

std::vector<CommandLog> ClientService::GetLogs() {
    std::lock_guard lock(mu_);
    return {logs_.begin(), logs_.end()};
}

std::vector<CommandLog> ClientService::ClearLogs() {
    {
        std::lock_guard lock(mu_);
        logs_.clear();
    }
    return GetLogs();
}

void ClientService::sendEvent(std::string_view name, const std::string& payload) {
    if (shell_ && shell_->applicationExists()) shell_->sendEvent(name, payload);
}

void ClientService::emit(std::string_view kind, std::string_view status, std::string_view message) {
    sendEvent(events::kTaskUpdate, toWire(TaskUpdate{std::string(kind), std::string(status), std::string(message)}));
}

void ClientService::setError(const MaybeError& error) {
    if (!error) return;
    std::lock_guard lock(mu_);
    lastError_ = error->text();
}

void ClientService::setMainWindow(std::string handle) {
    std::lock_guard lock(mu_);
    window_ = std::move(handle);
}

void ClientService::setLogWindow(std::string handle) {
    std::lock_guard lock(mu_);
    logWindow_ = std::move(handle);
}

void ClientService::setBatchWindow(std::string handle) {
    std::lock_guard lock(mu_);
    batchWindow_ = std::move(handle);
}

std::optional<std::string> ClientService::windowHandle(const std::optional<std::string> ClientService::*field) {
    std::lock_guard lock(mu_);
    return this->*field;
}

void ClientService::showAndFocus(const std::optional<std::string>& handle) {
    if (!handle || !shell_) return;
    shell_->showWindow(*handle);
    shell_->focusWindow(*handle);
}

void ClientService::showMainWindow() { showAndFocus(windowHandle(&ClientService::window_)); }
void ClientService::OpenLogWindow() { showAndFocus(windowHandle(&ClientService::logWindow_)); }
void ClientService::OpenBatchWindow() { showAndFocus(windowHandle(&ClientService::batchWindow_)); }

MaybeError ClientService::ignoreDialogCancel(MaybeError error) {
    if (!error) return error;
    std::string lower = error->text();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("cancel") != std::string::npos) return {};
    return error;
}

namespace {
const std::vector<DialogFilter> kPdfFilter{{"PDF", "*.pdf"}};
}

Result<std::optional<std::vector<std::string>>> ClientService::pick(const OpenDialogOptions& options) {
    using Paths = std::optional<std::vector<std::string>>;
    if (!shell_) return Paths{};
    auto chosen = shell_->openDialog(options);
    if (!chosen) {
        if (auto err = ignoreDialogCancel(chosen.error())) return *err;
        return Paths{};
    }
    return Paths{std::move(chosen.value())};
}

namespace {
std::string firstOf(const std::optional<std::vector<std::string>>& paths) {
    return paths && !paths->empty() ? paths->front() : std::string();
}
}  // namespace

Result<std::string> ClientService::PickPDF() {
    auto chosen = pick({"选择 PDF 文件", false, false, true, kPdfFilter});
    if (!chosen) return chosen.error();
    return firstOf(chosen.value());
}

Result<std::optional<std::vector<std::string>>> ClientService::PickPDFs() {
    return pick({"选择 PDF 文件（可多选）", true, false, true, kPdfFilter});
}

Result<std::string> ClientService::PickOutputFolder() {
    auto chosen = pick({"选择输出文件夹", false, true, true, {}});
    if (!chosen) return chosen.error();
    return firstOf(chosen.value());
}

std::string ClientService::imageDataURL(const std::string& path) {
    // No larger image is ever recognised; read once, encoded once.
    auto size = readableFileSize(path);
    if (!size || size.value() > kMaxClipboardImageBytes) return "";
    auto read = readFileBytes(path);
    return read ? pngDataURL(read.value()) : std::string();
}

}  // namespace vellumo
