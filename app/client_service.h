#pragma once
// The one service object the pages talk to: status, command log, task events, last error, window
// handles and dialogs. The long workflows live on it too, each in a file of its own.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop_shell.h"
#include "app/records.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/local_time.h"
#include "base/log_func.h"

namespace vellumo {

class PythonRuntime;
class Pix2TextRunner;
class History;

inline constexpr std::size_t kMaxLogEntries = 800;
inline constexpr auto kClipboardCacheTTL = std::chrono::milliseconds(1500);

class ClientService {
public:
    ClientService(PythonRuntime& runtime, Pix2TextRunner& p2t, NowFunc now = systemNow());
    // The program keeps its one service to the end; tests destroy theirs: the background tasks
    // are told to stop and waited for, so none outlives the object it uses.
    ~ClientService();

    // The shell this service talks to; set once by start-up before the shell runs.
    void attachShell(DesktopShell* shell);
    // The history recognitions are kept in; set once by start-up. Without one, recognitions are not
    // kept and the history methods answer an error.
    void attachHistory(History* history);

    // Life cycle, called by the shell only.
    MaybeError ServiceStartup();
    MaybeError ServiceShutdown();

    // Bound to the pages.
    void Shutdown();
    RuntimeStatus GetStatus();
    std::vector<CommandLog> GetLogs();
    std::vector<CommandLog> ClearLogs();
    void OpenLogWindow();
    void OpenBatchWindow();
    Result<std::string> PickPDF();
    // An absent list (sent as null) when the dialog was cancelled.
    Result<std::optional<std::vector<std::string>>> PickPDFs();
    Result<std::string> PickOutputFolder();
    BatchStatus GetBatchStatus();
    BatchStatus CancelBatch();
    // Accepts the batch and starts its worker; returns at once.
    std::pair<BatchStatus, MaybeError> StartBatchConvert(const std::vector<std::string>& pdfs,
                                                         const std::string& outputRoot, const std::string& languages);
    std::pair<ConvertResult, MaybeError> ConvertPDF(const std::string& pdf, const std::string& outputRoot,
                                                    const std::string& languages);
    // The clipboard's image through the recognition service; the text goes back to the clipboard.
    std::pair<OCRResult, MaybeError> RecognizeClipboardImage();
    // A region the user drags on the frozen screen, through the same recognition; nothing (and no
    // "ocr:result") when the user cancelled.
    std::pair<std::optional<OCRResult>, MaybeError> RecognizeScreenRegion();
    std::pair<UpdateInfo, MaybeError> CheckForUpdate();
    // The history: the newest entries (with a query, those whose text holds it), deleting one or
    // all, the image of one opened by the desktop, text put on the clipboard again.
    Result<std::vector<HistoryEntry>> GetHistory(const std::string& query);
    MaybeError DeleteHistoryEntry(std::int64_t id);
    MaybeError ClearHistory();
    MaybeError OpenHistoryImage(std::int64_t id);
    MaybeError CopyHistoryText(const std::string& text);
    // Downloads, verifies and starts the update installer, then quits the client.
    MaybeError PerformUpdate();
    // Python, pip, then Pix2Text; the status snapshot taken afterwards comes back on failure too.
    std::pair<RuntimeStatus, MaybeError> EnsureRuntime();
    // The status report is taken after the work, also when it failed.
    std::pair<RuntimeStatus, MaybeError> StartPix2Text();
    std::pair<RuntimeStatus, MaybeError> StopPix2Text();

    // Used by start-up and the other parts of the client.
    void setMainWindow(std::string handle);
    void setLogWindow(std::string handle);
    void setBatchWindow(std::string handle);
    void showMainWindow();
    void addLog(std::string_view scope, std::string_view line);
    // addLog bound to this service, for the runtime and the runner.
    LogFunc logFunc();
    void emit(std::string_view kind, std::string_view status, std::string_view message);
    void setError(const MaybeError& error);
    std::pair<UpdateInfo, MaybeError> checkForUpdate(bool quiet);
    // Waits 30 seconds (cut short by Shutdown), then a quiet check.
    void checkForUpdateOnStartup();
    // The tray's and the hotkey's way in: a recognition on a thread of its own, results dropped.
    void recognizeInBackground();
    // The tray's and the second hotkey's way into the region capture, likewise.
    void captureInBackground();
    // The tray's update entry: the main window, then a check on a thread of its own.
    void checkForUpdateInBackground();
    bool clipboardImageCached();
    static std::string imageDataURL(const std::string& path);
    static MaybeError ignoreDialogCancel(MaybeError error);

private:
    void sendEvent(std::string_view name, const std::string& payload);
    // What both recognitions share once the image is a file: the request, the result, the text on
    // the clipboard, the event.
    std::pair<OCRResult, MaybeError> recognizeSavedImage(const std::string& path);
    std::pair<OCRResult, MaybeError> finishRecognition(OCRResult result, MaybeError error);
    // StartPix2Text without its status report: what a recognition waits for.
    MaybeError ensureService();
    // A dialog of the shell; a cancelled one answers nothing, not an error.
    Result<std::optional<std::vector<std::string>>> pick(const OpenDialogOptions& options);
    void runBatch(std::stop_token stop, std::string outputRoot, std::string languages);
    BatchStatus cloneBatchStateLocked() const;
    struct BatchSnapshot {
        BatchStatus state;
        std::uint64_t seq = 0;  // taken under batchMu_: later snapshots have larger numbers
    };
    BatchSnapshot batchSnapshotLocked();
    void publishBatch(const BatchSnapshot& snapshot);
    // Runs a task on a thread of its own; Shutdown waits (a little) for the ones still running.
    void startTask(std::function<void()> task);
    void showAndFocus(const std::optional<std::string>& handle);
    std::optional<std::string> windowHandle(const std::optional<std::string> ClientService::*field);

    PythonRuntime& runtime_;
    Pix2TextRunner& p2t_;
    NowFunc now_;
    DesktopShell* shell_ = nullptr;
    History* history_ = nullptr;

    std::mutex mu_;
    std::optional<std::string> window_;
    std::optional<std::string> logWindow_;
    std::optional<std::string> batchWindow_;
    std::function<void()> hotkeyStop_;
    std::function<void()> captureHotkeyStop_;
    std::string lastError_;
    std::deque<CommandLog> logs_;

    std::mutex clipMu_;
    bool clipCachedOK_ = false;
    std::optional<SteadyClock::time_point> clipCachedAt_;

    std::mutex batchMu_;
    BatchStatus batchState_;
    std::optional<std::stop_source> batchCancel_;
    std::uint64_t batchSeq_ = 0;  // guarded by batchMu_
    std::mutex batchPublishMu_;
    std::uint64_t batchPublished_ = 0;  // guarded by batchPublishMu_

    // The version last offered to the user: an update installs only a release of that version.
    std::mutex offerMu_;
    std::string lastOffered_;
    Result<std::string> fetchSmall(const std::string& url, std::size_t cap, std::string_view statusText,
                                   SteadyClock::time_point deadline);

    // Requested by Shutdown: ends single conversions, the batch and the start-up wait.
    std::stop_source quit_;
    std::mutex tasksMu_;
    std::condition_variable tasksDone_;
    int tasksRunning_ = 0;
};


}  // namespace vellumo
