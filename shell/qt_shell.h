#pragma once
// The Qt desktop shell: application, three page windows, tray icon, page bridge, dialogs and
// clipboard. Core code reaches it only through DesktopShell, from any thread; everything that
// touches Qt is carried over to the GUI thread here.

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QIcon>
#include <QObject>
#include <QPointer>

#include "app/bridge_methods.h"
#include "app/desktop_shell.h"
#include "shell/gui_thread.h"
#include "shell/page_window.h"

class QSystemTrayIcon;
class QMenu;
class QTimer;
class QWebEngineProfile;

namespace vellumo {

class ClientService;
class PageBridge;
class PageSchemeHandler;

inline constexpr char kAppName[] = "vellumo-client";
inline constexpr char kAppDescription[] = "Windows client for Pix2Text OCR and PDF to Markdown";
inline constexpr char kTrayTooltip[] = "Vellumo 助手";

// The three windows in the order they are created.
extern const std::array<WindowSpec, 3> kWindows;

class QtShell final : public DesktopShell {
public:
    explicit QtShell(ClientService& service);
    ~QtShell() override;

    // DesktopShell; callable from any thread.
    bool applicationExists() const override;
    void sendEvent(std::string_view name, const std::string& payloadJson) override;
    void showWindow(std::string_view name) override;
    void focusWindow(std::string_view name) override;
    Result<std::vector<std::string>> openDialog(const OpenDialogOptions& options) override;
    MaybeError writeClipboardText(const std::string& text) override;
    MaybeError writeClipboardMathML(const std::string& mathml, const std::string& latex) override;
    // Overlays on X11 and Windows, the desktop portal on Wayland (shell_capture.cpp).
    Result<std::optional<std::string>> captureScreenRegion() override;
    Result<int64_t> pdfPageCount(const std::string& path) override;
    MaybeError openFile(const std::string& path) override;
    void quit() override;

    // GUI thread only, in start-up order: after the QApplication exists. The tray icon and the
    // hidden windows' pages come later by themselves (startDeferred).
    void attachApplication();
    void createWindows();
    // Ends the application's life: pending calls and dialogs are answered with an error, windows
    // and tray go, events are dropped from here on.
    void teardown();

    bool quitting() const { return quitting_.load(); }

private:
    struct PendingDialog;
    struct PendingCapture;

    // Events and the bridge's answers to the GUI thread, in the order they were made: one queue and
    // one wake-up of the GUI thread for all that piled up meanwhile, rather than one per log line.
    void postInOrder(std::function<void()> f);
    void drainOutbox();

    // GUI thread: answers every pending bridge call and dialog with kClosingText and closes the
    // dialogs, so neither a page nor a worker waits on them any longer.
    void settlePending();
    void showDialog(const std::shared_ptr<PendingDialog>& pending, const OpenDialogOptions& options);
    void startCapture(const std::shared_ptr<PendingCapture>& pending);
    void freezeAndCapture(const std::shared_ptr<PendingCapture>& pending, std::vector<QPointer<PageWindow>> hidden);
    // Answers every capture still waiting as cancelled and closes its overlays.
    void settleCaptures();
    PageWindow* window(std::string_view name);
    PageWindow* ensureWindow(std::size_t index);
    // GUI thread. What the main page needs not to draw its first status answer (the hidden windows'
    // pages, the tray icon) is made once the main view has painted twice after that answer (the
    // second paint shows it), so the main page has the renderer and the GUI thread to itself while
    // it starts. One-shot bounds stand in for paints that never come: kDeferAfterAnswer after the
    // answer, kDeferAfterLaunch after launch. A hidden window shown sooner loads its page at once.
    void startDeferred();
    void mainViewPainted();
    void loadHiddenPage(std::size_t index);
    void createTray();
    void onAnswer(const QString& view, const QString& method, bool viewSettled);
    void toggleMainFromTray();
    void placeNextToTray(QWidget* w) const;

    ClientService& service_;
    BridgeMethods methods_;

    GuiThread gui_;
    std::atomic<bool> quitting_{false};

    std::mutex outboxMu_;
    std::vector<std::function<void()>> outbox_;  // guarded by outboxMu_
    bool drainPosted_ = false;                   // guarded by outboxMu_

    // Windows made anew whose page has not called yet: showWindow waits for that call, so an
    // event sent right after the show reaches the new page.
    std::mutex pagesMu_;
    std::map<std::string, std::shared_ptr<std::promise<void>>> pagesLoading_;  // guarded by pagesMu_
    // Hidden windows whose page is being loaded for a show: the show waits until the page has the
    // answers to its start-up calls, so the window appears with the state it would have had.
    struct PageSettling {
        std::promise<void> done;
        std::shared_future<void> settled = done.get_future().share();
    };
    std::map<std::string, std::shared_ptr<PageSettling>> pagesSettling_;  // guarded by pagesMu_
    std::set<std::string> settledViews_;                                         // guarded by pagesMu_

    std::mutex dialogsMu_;
    bool dialogsClosed_ = false;                         // guarded by dialogsMu_
    std::set<std::shared_ptr<PendingDialog>> dialogs_;   // guarded by dialogsMu_

    std::mutex capturesMu_;
    bool capturesClosed_ = false;                          // guarded by capturesMu_
    std::set<std::shared_ptr<PendingCapture>> captures_;   // guarded by capturesMu_
    QPointer<QObject> activeCapture_;                      // GUI thread only

    // Never deleted: workers may still post to it while the process ends.
    PageBridge* bridge_ = nullptr;

    QWebEngineProfile* profile_ = nullptr;
    PageSchemeHandler* scheme_ = nullptr;
    std::array<QPointer<PageWindow>, 3> windows_;
    // GUI thread: the pages of hidden windows not shown yet (loaded, or loading).
    std::array<QPointer<AppPage>, 3> pages_;
    bool deferredStarted_ = false;
    bool mainAnswered_ = false;
    int paintsAfterAnswer_ = 0;
    QTimer* deferAfterAnswer_ = nullptr;  // one-shot
    QTimer* deferAfterLaunch_ = nullptr;  // one-shot
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QIcon icon_;  // the windows' and the tray's
};

}  // namespace vellumo
