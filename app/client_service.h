#pragma once
// The one service object the pages talk to: status, command log, task events, last error, window
// handles and dialogs. The long workflows live on it too, each in a file of its own.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop_shell.h"
#include "app/records.h"
#include "app/settings.h"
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
inline constexpr std::string_view kModelFetchMessage = "正在下载 Pix2Text 模型（首次较慢，详见命令日志）...";

// Files in the app-data folder: the unfinished batch, and this machine's conversion speed.
std::string batchResumePath();
std::string conversionSpeedPath();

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

    // Bound to the pages: stops the global hotkey and the recognition service. The client goes on
    // working: a later recognition starts the service again.
    void Shutdown();
    // Quitting, from the tray's exit entry, the session's end and the shell's own end: Shutdown's
    // work, and from now on no service starts again, conversions and the batch end with their
    // process trees, and the background tasks are given a short, bounded time to finish.
    void Quit();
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
    // ConvertPDF of the pages "1-3,5" (1-based); a blank range is ConvertPDF itself.
    std::pair<ConvertResult, MaybeError> ConvertPDFPages(const std::string& pdf, const std::string& outputRoot,
                                                         const std::string& languages, const std::string& pages);
    // StartBatchConvert, and a file whose Markdown exists and is newer than the PDF is skipped.
    std::pair<BatchStatus, MaybeError> StartBatchConvertSkippingConverted(const std::vector<std::string>& pdfs,
                                                                          const std::string& outputRoot,
                                                                          const std::string& languages);
    // The unfinished files of a batch that an earlier run left (quit or crash); none when there is none.
    std::optional<InterruptedBatch> GetInterruptedBatch();
    void DiscardInterruptedBatch();
    // Only what a conversion of this program run wrote is opened: a page cannot start other files.
    MaybeError OpenOutputFolder(const std::string& folder);
    MaybeError OpenMarkdown(const std::string& markdown);
    // The shell's drop on a window: PDFs (folders: the PDFs inside, one level) go to its page.
    void filesDropped(std::string_view view, const std::vector<std::string>& paths);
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
    // A model pack the user chose in a dialog, unpacked into the model folders and checked; a
    // cancelled dialog answers its error and changes nothing.
    std::pair<RuntimeStatus, MaybeError> ImportModelPack();
    // The status report is taken after the work, also when it failed.
    std::pair<RuntimeStatus, MaybeError> StartPix2Text();
    std::pair<RuntimeStatus, MaybeError> StopPix2Text();
    // The form formulas are copied in, kept in the settings file.
    std::string GetCopyForm();
    MaybeError SetCopyForm(const std::string& name);
    // "启动时预热识别服务", kept in the settings file; stopping the service leaves it as it is.
    bool GetServiceWarmUp();
    MaybeError SetServiceWarmUp(bool on);
    // Puts the text on the clipboard in the chosen form; answers what was written.
    Result<std::string> CopyText(const std::string& text);
    // A formula made into MathML by the page, for word processors, with its LaTeX beside it.
    MaybeError CopyMathML(const std::string& latex, const std::string& mathml);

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
    CopyForm copyForm();
    ClientSettings settings();
    // Read, changed and saved as one step: two changes at once both stay.
    MaybeError changeSettings(const std::function<void(ClientSettings&)>& change);
    // The warm-up at launch, once, after the first status report.
    void warmUpServiceOnce();
    std::atomic<bool> warmUpAsked_{false};

private:
    // EnsureRuntime's steps; without `fullChecks` an unchanged runtime fingerprint stands in for the
    // Pix2Text checks (a conversion), with it they always run (the user's "检查运行环境").
    std::pair<RuntimeStatus, MaybeError> prepareRuntime(bool fullChecks);
    void sendEvent(std::string_view name, const std::string& payload);
    // What both recognitions share once the image is a file: the request, the result, the text on
    // the clipboard, the event.
    std::pair<OCRResult, MaybeError> recognizeSavedImage(const std::string& path);
    std::pair<OCRResult, MaybeError> finishRecognition(OCRResult result, MaybeError error);
    // StartPix2Text without its status report: what a recognition waits for.
    MaybeError ensureService();
    // Whether the model step has something to do (no interpreter runs for it).
    bool modelsMissing();
    // The models fetched, their progress sent to the pages at most every 100 ms.
    MaybeError fetchModels(std::stop_token stop);
    MaybeError withModelProgress(const std::function<MaybeError(const ModelProgressFunc&)>& work);
    // A dialog of the shell; a cancelled one answers nothing, not an error.
    Result<std::optional<std::vector<std::string>>> pick(const OpenDialogOptions& options);
    void runBatch(std::stop_token stop, std::string outputRoot, std::string languages);
    std::pair<BatchStatus, MaybeError> startBatch(const std::vector<std::string>& pdfs, const std::string& outputRoot,
                                                  const std::string& languages, bool skipConverted);
    std::pair<ConvertResult, MaybeError> convertPages(const std::string& pdf, const std::string& outputRoot,
                                                      const std::string& languages, const std::string& pages);
    void allowOpening(const std::string& outputDir, const std::string& markdown);
    MaybeError openProduced(const std::string& path);
    // The batch's unfinished files, written to the app-data folder for the next start (caller: no lock).
    void saveBatchResume(const InterruptedBatch& remaining);
    InterruptedBatch remainingLocked() const;
    PdfProgress batchProgressLocked() const;
    void sendProgress(const PdfProgress& p);
    int64_t pageCount(const std::string& pdf);
    // This machine's seconds per page over its recent conversions; 0 before the first.
    double secondsPerPage();
    void recordSpeed(int64_t pages, double seconds);
    BatchStatus cloneBatchStateLocked() const;
    struct BatchSnapshot {
        BatchStatus state;
        std::uint64_t seq = 0;  // taken under batchMu_: later snapshots have larger numbers
    };
    BatchSnapshot batchSnapshotLocked();
    void publishBatch(const BatchSnapshot& snapshot);
    // Runs a task on a thread of its own; Quit waits (a little) for the ones still running. An error
    // when the system refuses the thread: the task has not run and will not.
    MaybeError startTask(std::function<void()> task);
    // Ends a batch whose worker could not be started: every item failed with `why`.
    void failBatchStart(const Error& why);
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

    // Read from the file at first use.
    std::mutex settingsMu_;
    std::mutex settingsChangeMu_;
    std::optional<ClientSettings> settings_;

    std::mutex clipMu_;
    bool clipCachedOK_ = false;
    std::optional<SteadyClock::time_point> clipCachedAt_;

    std::mutex batchMu_;
    BatchStatus batchState_;
    std::optional<std::stop_source> batchCancel_;
    std::uint64_t batchSeq_ = 0;  // guarded by batchMu_
    std::mutex batchPublishMu_;
    std::uint64_t batchPublished_ = 0;  // guarded by batchPublishMu_

    // Per item of batchState_ (guarded by batchMu_): its page count (0 unknown), and whether it has
    // ended for good (done, failed, skipped as converted) rather than being left for a later run.
    std::vector<int64_t> batchPages_;
    std::vector<bool> batchEnded_;
    bool batchSkipConverted_ = false;
    int64_t batchStartedAt_ = 0;
    int64_t batchPagesDone_ = 0;
    double batchSpeed_ = 0;

    std::mutex resumeMu_;
    bool resumeRead_ = false;                     // guarded by resumeMu_
    std::optional<InterruptedBatch> resume_;      // guarded by resumeMu_

    std::mutex speedMu_;  // the speed file
    std::mutex openMu_;
    std::set<std::string> openableDirs_;       // guarded by openMu_
    std::set<std::string> openableMarkdown_;   // guarded by openMu_

    // The version last offered to the user: an update installs only a release of that version.
    std::mutex offerMu_;
    std::string lastOffered_;
    std::atomic<bool> updating_{false};
    MaybeError performUpdate();
    Result<std::string> fetchSmall(const std::string& url, std::size_t cap, std::string_view statusText,
                                   SteadyClock::time_point deadline);

    // Requested by Quit: ends single conversions, the batch and the start-up wait.
    std::stop_source quit_;
    std::mutex tasksMu_;
    std::condition_variable tasksDone_;
    int tasksRunning_ = 0;
};


}  // namespace vellumo
