#include "shell/qt_shell.h"

#include <cstdio>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QMenu>
#include <QPdfDocument>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWebEngineProfile>

#include "app/client_service.h"
#include "shell/clipboard_formats.h"
#include "shell/page_bridge.h"
#include "shell/page_scheme.h"
#include "shell/worker.h"

namespace vellumo {

namespace {
// How long a show waits for a page made anew to start listening (about a second, normally).
constexpr auto kPageReadyWait = std::chrono::seconds(10);
// Bounds for making the tray icon and the hidden pages when the main view's paints do not say
// when (a main window closed early, a page that never answers).
constexpr int kDeferAfterAnswerMs = 1500;
constexpr int kDeferAfterLaunchMs = 10000;
// Window managers and trays ask for 16 to 64 pixels.
constexpr int kLargestIconPixels = 64;
}  // namespace

const std::array<WindowSpec, 3> kWindows{{
    {"main", "Vellumo 助手", {1120, 760}, {860, 560}, "", true, false},
    {"logs", "Vellumo 命令日志", {920, 560}, {720, 420}, "view=logs", false, true},
    {"batch", "Vellumo 批量转换", {980, 640}, {780, 480}, "view=batch", false, true},
}};

namespace {

constexpr std::size_t kMainIndex = 0;

QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The small pictures of the program's .ico, read once: the window icons and the tray share them,
// where the 1024-pixel picture cost megabytes decoded per use.
QIcon readAppIcon() {
    QIcon icon;
    QImageReader reader(QStringLiteral(":/icon/vellumo.ico"));
    for (int n = 0; n < reader.imageCount() && reader.jumpToImage(n); ++n) {
        const QSize size = reader.size();
        if (size.isValid() && size.width() > kLargestIconPixels) continue;
        const QImage image = reader.read();
        if (!image.isNull() && image.width() <= kLargestIconPixels) icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

// A GUI wait that ran out is worth a line; the application closing under a worker is not.
void reportGuiWait(const MaybeError& e) {
    if (e && e->text() != kClosingText) std::fprintf(stderr, "vellumo: %s\n", e->text().c_str());
}

}  // namespace

QtShell::QtShell(ClientService& service) : service_(service), methods_(service) {}

QtShell::~QtShell() = default;

bool QtShell::applicationExists() const {
    return gui_.attached();
}

void QtShell::sendEvent(std::string_view name, const std::string& payloadJson) {
    postInOrder([this, n = qs(name), p = QString::fromStdString(payloadJson)] { bridge_->postEvent(n, p); });
}

void QtShell::postInOrder(std::function<void()> f) {
    {
        std::lock_guard lock(outboxMu_);
        outbox_.push_back(std::move(f));
        if (drainPosted_) return;
        drainPosted_ = true;
    }
    if (gui_.post([this] { drainOutbox(); })) return;
    // The application is gone: nothing queued here will run, now or later.
    std::lock_guard lock(outboxMu_);
    outbox_.clear();
    drainPosted_ = false;
}

void QtShell::drainOutbox() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(outboxMu_);
        work.swap(outbox_);
        drainPosted_ = false;
    }
    for (auto& f : work) f();
}

void QtShell::showWindow(std::string_view name) {
    const std::string n(name);
    struct Show {
        std::shared_ptr<std::promise<void>> loading;   // a page made anew: until it listens
        std::shared_ptr<PageSettling> settling;        // a hidden window's page: until it has its answers
        std::atomic<bool> waited{false};
    };
    // Shared: a GUI run that outlasts its wait still has what it uses.
    auto st = std::make_shared<Show>();
    const bool onGui = gui_.isGuiThread();
    const auto show = [this, n, onGui, st] {
        // A show that was under way when the user quit must not bring a window back.
        if (quitting()) return;
        for (std::size_t i = 0; i < kWindows.size(); ++i) {
            if (n != kWindows[i].name) continue;
            if (!windows_[i] && kWindows[i].hideOnClose && !onGui && !st->waited) {
                bool settled = true;
                {
                    std::lock_guard lock(pagesMu_);
                    if (!settledViews_.contains(n)) {
                        // Its page first, then the window, once the page has its start-up answers.
                        settled = false;
                        auto& waiting = pagesSettling_[n];
                        if (!waiting) waiting = std::make_shared<PageSettling>();
                        st->settling = waiting;
                    }
                }
                if (!settled) {
                    loadHiddenPage(i);
                    return;
                }
            }
            if (!windows_[i] && !kWindows[i].hideOnClose) {
                st->loading = std::make_shared<std::promise<void>>();
                std::lock_guard lock(pagesMu_);
                pagesLoading_[n] = st->loading;
            }
            PageWindow* w = ensureWindow(i);
            if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
            w->show();
        }
    };
    reportGuiWait(gui_.run(show, "show the window " + n));
    std::shared_ptr<PageSettling> settling;
    {
        std::lock_guard lock(pagesMu_);
        settling = st->settling;
    }
    if (settling) {
        // Bounded: a page that never answers holds the show up for a while only, then it shows
        // what it has.
        settling->settled.wait_for(kPageReadyWait);
        st->waited = true;
        reportGuiWait(gui_.run(show, "show the window " + n));
    }
    // A page made just now: what the caller sends next (a recognition's result, an update offer)
    // must not arrive before it listens. Bounded: a page that never loads holds nothing up for long.
    if (st->loading && !onGui) st->loading->get_future().wait_for(kPageReadyWait);
}

void QtShell::focusWindow(std::string_view name) {
    const std::string n(name);
    reportGuiWait(gui_.run(
        [this, n] {
            if (quitting()) return;
            if (PageWindow* w = window(n)) {
                w->raise();
                w->activateWindow();
            }
        },
        "focus the window " + n));
}

struct QtShell::PendingDialog {
    enum class Stage { Queued, Opened, Abandoned };
    // Queued -> Opened by the GUI thread, or Queued -> Abandoned by a worker that stopped waiting
    // for the GUI to get to it; whichever comes first decides whether the dialog is shown at all.
    std::atomic<Stage> stage{Stage::Queued};
    OneShot<Result<std::vector<std::string>>> answer;
    QPointer<QFileDialog> dialog;  // GUI thread only
};

// The dialog runs without a nested event loop: the GUI thread shows it and goes on, and the worker
// waits for its answer. Every way the dialog can end answers: its finish, its destruction, and the
// application closing.
Result<std::vector<std::string>> QtShell::openDialog(const OpenDialogOptions& options) {
    // The GUI thread would wait on itself.
    if (gui_.isGuiThread()) return Error("a dialog cannot be awaited on the GUI thread");
    auto pending = std::make_shared<PendingDialog>();
    {
        std::lock_guard lock(dialogsMu_);
        if (dialogsClosed_) return Error(kClosingText);
        dialogs_.insert(pending);
    }
    const MaybeError opened =
        gui_.run([this, pending, options] { showDialog(pending, options); }, "open the dialog " + options.title);
    if (opened) {
        auto queued = PendingDialog::Stage::Queued;
        if (pending->stage.compare_exchange_strong(queued, PendingDialog::Stage::Abandoned))
            pending->answer.answer(*opened);
        // Otherwise the GUI got to it after all: the dialog is up and will answer.
    }
    // No time limit here: the user may keep a dialog open as long as they like, and the dialog or
    // the application closing answers it.
    Result<std::vector<std::string>> result = pending->answer.wait();
    {
        std::lock_guard lock(dialogsMu_);
        dialogs_.erase(pending);
    }
    return result;
}

void QtShell::showDialog(const std::shared_ptr<PendingDialog>& pending, const OpenDialogOptions& options) {
    auto queued = PendingDialog::Stage::Queued;
    if (!pending->stage.compare_exchange_strong(queued, PendingDialog::Stage::Opened)) return;
    if (quitting() || pending->answer.answered()) {
        pending->answer.answer(Error(kClosingText));
        return;
    }
    auto* dialog = new QFileDialog(nullptr, qs(options.title));
    if (options.folders) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog->setFileMode(options.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    if (!options.canCreateFolders) dialog->setOption(QFileDialog::ReadOnly, true);
    QStringList filters;
    for (const DialogFilter& f : options.filters) filters << qs(f.displayName) + " (" + qs(f.pattern) + ")";
    if (!filters.isEmpty()) dialog->setNameFilters(filters);
    QObject::connect(dialog, &QDialog::finished, dialog, [pending, dialog](int code) {
        if (code == QDialog::Accepted) {
            std::vector<std::string> paths;
            for (const QString& p : dialog->selectedFiles())
                paths.push_back(QDir::toNativeSeparators(QDir::cleanPath(p)).toStdString());
            pending->answer.answer(std::move(paths));
        } else {
            pending->answer.answer(Error("dialog cancelled"));
        }
        dialog->deleteLater();
    });
    QObject::connect(dialog, &QObject::destroyed,
                     [pending] { pending->answer.answer(Error("the dialog went away without an answer")); });
    pending->dialog = dialog;
    // Without owner, it blocks no other window: the pages, a second dialog and the tray's "退出"
    // stay usable while it is up.
    dialog->setWindowModality(Qt::NonModal);
    dialog->show();
}

MaybeError QtShell::writeClipboardText(const std::string& text) {
    return gui_.run([t = QString::fromStdString(text)] { QGuiApplication::clipboard()->setText(t); },
                    "write the clipboard");
}

MaybeError QtShell::writeClipboardMathML(const std::string& mathml, const std::string& latex) {
    return gui_.run(
        [m = QString::fromStdString(mathml), l = QString::fromStdString(latex)] {
            QGuiApplication::clipboard()->setMimeData(formulaMimeData(m, l));
        },
        "write the clipboard");
}

Result<int64_t> QtShell::pdfPageCount(const std::string& path) {
    // A document of its own per call, on the caller's thread: no event loop is needed to load.
    QPdfDocument doc;
    const QPdfDocument::Error err = doc.load(QString::fromStdString(path));
    if (err != QPdfDocument::Error::None) return Error("the PDF cannot be read: " + path);
    return static_cast<int64_t>(doc.pageCount());
}

MaybeError QtShell::openFile(const std::string& path) {
    auto opened = std::make_shared<std::atomic<bool>>(false);
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path));
    if (auto err = gui_.run([url, opened] { opened->store(QDesktopServices::openUrl(url)); }, "open the file")) {
        return err;
    }
    if (!opened->load()) return Error("没有可以打开此文件的程序: " + path);
    return std::nullopt;
}

void QtShell::quit() {
    // exit(), not quit(): Qt's quit() asks every window to close first, and the log and batch
    // windows refuse by design.
    quitting_ = true;
    gui_.post([this] {
        settlePending();
        QCoreApplication::exit(0);
    });
}

void QtShell::settlePending() {
    if (bridge_) bridge_->settleAll(QString::fromLatin1(kClosingText));
    settleCaptures();
    std::vector<std::shared_ptr<PendingDialog>> dialogs;
    {
        std::lock_guard lock(dialogsMu_);
        dialogsClosed_ = true;
        dialogs.assign(dialogs_.begin(), dialogs_.end());
    }
    for (const auto& d : dialogs) {
        d->answer.answer(Error(kClosingText));
        delete d->dialog.data();
    }
}

void QtShell::attachApplication() {
    bridge_ = new PageBridge(methods_, [this](std::function<void()> f) { postInOrder(std::move(f)); });
    bridge_->setAnswerWatcher(
        [this](const QString& view, const QString& method, bool viewSettled) { onAnswer(view, method, viewSettled); });
    bridge_->setCallWatcher([this](const QString& view) {
        std::lock_guard lock(pagesMu_);
        const auto it = pagesLoading_.find(view.toStdString());
        if (it == pagesLoading_.end()) return;
        it->second->set_value();
        pagesLoading_.erase(it);
    });
    // One off-the-record profile for the three pages: nothing is written to disk, and Chromium can
    // keep them in one renderer.
    profile_ = new QWebEngineProfile(qApp);
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    scheme_ = new PageSchemeHandler(profile_);
    profile_->installUrlSchemeHandler(kPageScheme, scheme_);
    icon_ = readAppIcon();
    QApplication::setWindowIcon(icon_);
    for (QTimer** t : {&deferAfterAnswer_, &deferAfterLaunch_}) {
        *t = new QTimer;
        (*t)->setSingleShot(true);
        QObject::connect(*t, &QTimer::timeout, *t, [this] { startDeferred(); });
    }
    gui_.attach();
}

PageWindow* QtShell::window(std::string_view name) {
    for (std::size_t i = 0; i < kWindows.size(); ++i)
        if (name == kWindows[i].name) return windows_[i].data();
    return nullptr;
}

void QtShell::onAnswer(const QString& view, const QString& method, bool viewSettled) {
    if (view == QLatin1String(kWindows[kMainIndex].name) && method == QLatin1String("GetStatus") && !mainAnswered_) {
        mainAnswered_ = true;
        paintsAfterAnswer_ = 0;
        if (PageWindow* w = windows_[kMainIndex].data()) w->setPaintWatcher([this] { mainViewPainted(); });
        deferAfterAnswer_->start(kDeferAfterAnswerMs);
    }
    if (!viewSettled) return;
    const std::string v = view.toStdString();
    for (const WindowSpec& w : kWindows) {
        if (!w.hideOnClose || v != w.name) continue;
        std::lock_guard lock(pagesMu_);
        if (!settledViews_.insert(v).second) return;
        const auto it = pagesSettling_.find(v);
        if (it != pagesSettling_.end()) it->second->done.set_value();
        pagesSettling_.erase(v);
    }
}

void QtShell::mainViewPainted() {
    // The first paint after the answer may still be a frame made before it; the second shows it.
    if (++paintsAfterAnswer_ < 2) return;
    if (PageWindow* w = windows_[kMainIndex].data()) w->setPaintWatcher({});
    // Not inside the paint: after it, on the next turn of the event loop.
    gui_.post([this] { startDeferred(); });
}

void QtShell::startDeferred() {
    if (deferredStarted_ || quitting()) return;
    deferredStarted_ = true;
    deferAfterAnswer_->stop();
    deferAfterLaunch_->stop();
    if (PageWindow* w = windows_[kMainIndex].data()) w->setPaintWatcher({});
    for (std::size_t i = 0; i < kWindows.size(); ++i)
        if (!kWindows[i].shownAtStart) loadHiddenPage(i);
    createTray();
}

void QtShell::loadHiddenPage(std::size_t index) {
    if (windows_[index] || pages_[index] || quitting()) return;
    AppPage* page = makeAppPage(kWindows[index], profile_, bridge_, nullptr);
    pages_[index] = page;
    loadAppPage(page, kWindows[index]);
}

PageWindow* QtShell::ensureWindow(std::size_t index) {
    if (!windows_[index]) {
        if (kWindows[index].hideOnClose) loadHiddenPage(index);
        auto* w = new PageWindow(kWindows[index], profile_, bridge_, [this] { return quitting(); },
                                 pages_[index].data());
        pages_[index] = nullptr;
        w->setWindowIcon(icon_);
        // The main window goes when closed and comes back with a fresh page when shown again.
        if (!kWindows[index].hideOnClose) w->setAttribute(Qt::WA_DeleteOnClose);
        // Dropped files go to the service, which hands the PDFs to the page; the log window takes none.
        if (std::string_view(kWindows[index].name) != "logs") {
            w->setFileDropHandler([this, view = std::string(kWindows[index].name)](const QStringList& files) {
                std::vector<std::string> paths;
                for (const QString& f : files) paths.push_back(QDir::toNativeSeparators(QDir::cleanPath(f)).toStdString());
                runOnWorker([this, view, paths] { service_.filesDropped(view, paths); });
            });
        }
        windows_[index] = w;
        // The page's first status call finds its checks (the interpreter, the clipboard) answered
        // already, instead of starting them only once the page has loaded.
        if (index == kMainIndex) runOnWorker([this] { (void)service_.GetStatus(); });
    }
    return windows_[index].data();
}

void QtShell::createWindows() {
    // Only the windows shown at start; the hidden ones get their pages later (startDeferred)
    // and their windows when first shown: a window never shown needs no surface to draw on.
    for (std::size_t i = 0; i < kWindows.size(); ++i)
        if (kWindows[i].shownAtStart) ensureWindow(i)->show();
    deferAfterLaunch_->start(kDeferAfterLaunchMs);
}

void QtShell::createTray() {
    struct TrayEntry {
        const char* text;  // nullptr: a separator
        std::function<void()> action;
    };
    // The menu in its order; each action runs on a worker thread of its own.
    const TrayEntry entries[] = {
        {"识别剪贴板图片", [this] { service_.recognizeInBackground(); }},
        {"截图识别", [this] { service_.captureInBackground(); }},
        {"显示主窗口", [this] { service_.showMainWindow(); }},
        {"打开批量转换", [this] { service_.OpenBatchWindow(); }},
        {"打开命令日志", [this] { service_.OpenLogWindow(); }},
        {"检查更新", [this] { service_.checkForUpdateInBackground(); }},
        {nullptr, {}},
        {"退出",
         [this] {
             service_.Quit();
             quit();
         }},
    };

    trayMenu_ = new QMenu;
    for (const TrayEntry& e : entries) {
        if (!e.text) {
            trayMenu_->addSeparator();
            continue;
        }
        QAction* a = trayMenu_->addAction(QString::fromUtf8(e.text));
        QObject::connect(a, &QAction::triggered, a, [action = e.action] { runOnWorker(action); });
    }

    tray_ = new QSystemTrayIcon(icon_);
    tray_->setToolTip(QString::fromUtf8(kTrayTooltip));
    tray_->setContextMenu(trayMenu_);
    QObject::connect(tray_, &QSystemTrayIcon::activated, tray_, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger) toggleMainFromTray();
    });
    tray_->show();
}

// A left click on the tray icon: window handling only, no service code, so it stays on the GUI
// thread.
void QtShell::toggleMainFromTray() {
    if (quitting()) return;
    PageWindow* w = windows_[kMainIndex].data();
    if (w && w->isVisible() && !w->isMinimized()) {
        w->hide();
        return;
    }
    w = ensureWindow(kMainIndex);
    placeNextToTray(w);
    if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    w->show();
    w->raise();
    w->activateWindow();
}

void QtShell::placeNextToTray(QWidget* w) const {
    const QRect icon = tray_ ? tray_->geometry() : QRect();
    if (icon.isEmpty()) return;
    QScreen* screen = QGuiApplication::screenAt(icon.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect avail = screen->availableGeometry();
    const QSize size = w->frameGeometry().size().expandedTo(w->size());
    int x = icon.center().x() - size.width() / 2;
    // Open towards the middle of the screen: below a tray at the top, above one at the bottom.
    int y = icon.center().y() < avail.center().y() ? icon.bottom() + 1 : icon.top() - size.height();
    x = std::clamp(x, avail.left(), std::max(avail.left(), avail.right() + 1 - size.width()));
    y = std::clamp(y, avail.top(), std::max(avail.top(), avail.bottom() + 1 - size.height()));
    w->move(x, y);
}

void QtShell::teardown() {
    quitting_ = true;
    settlePending();
    gui_.detach();
    delete deferAfterAnswer_;
    deferAfterAnswer_ = nullptr;
    delete deferAfterLaunch_;
    deferAfterLaunch_ = nullptr;
    delete tray_;
    tray_ = nullptr;
    delete trayMenu_;
    trayMenu_ = nullptr;
    for (auto& w : windows_) delete w.data();
    for (auto& p : pages_) delete p.data();
    // The pages are gone with their windows; only now may their profile go.
    delete profile_;
    profile_ = nullptr;
    icon_ = QIcon();
}

}  // namespace vellumo
