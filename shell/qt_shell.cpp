#include "shell/qt_shell.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWebEngineProfile>

#include "app/client_service.h"
#include "shell/page_bridge.h"
#include "shell/page_scheme.h"
#include "shell/worker.h"

namespace vellumo {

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

}  // namespace

QtShell::QtShell(ClientService& service) : service_(service), methods_(service) {}

QtShell::~QtShell() = default;

bool QtShell::applicationExists() const {
    std::shared_lock lock(appMu_);
    return appAlive_;
}

bool QtShell::onGui(std::function<void()> f, bool wait) {
    std::shared_lock lock(appMu_);
    if (!appAlive_) return false;
    if (QThread::currentThread() == gui_->thread()) {
        lock.unlock();
        f();
        return true;
    }
    if (!wait) return QMetaObject::invokeMethod(gui_, std::move(f), Qt::QueuedConnection);
    // No lock while waiting: the GUI thread takes it exclusively when the application ends. gui_
    // is never deleted, so the worst case at the very end is a worker that waits until the
    // process exits.
    lock.unlock();
    return QMetaObject::invokeMethod(gui_, std::move(f), Qt::BlockingQueuedConnection);
}

void QtShell::sendEvent(std::string_view name, const std::string& payloadJson) {
    onGui([this, n = qs(name), p = QString::fromStdString(payloadJson)] { Q_EMIT bridge_->event(n, p); }, false);
}

void QtShell::showWindow(std::string_view name) {
    const std::string n(name);
    onGui(
        [this, n] {
            // A show that was under way when the user quit must not bring a window back.
            if (quitting()) return;
            for (std::size_t i = 0; i < kWindows.size(); ++i) {
                if (n != kWindows[i].name) continue;
                PageWindow* w = ensureWindow(i);
                if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
                w->show();
            }
        },
        true);
}

void QtShell::focusWindow(std::string_view name) {
    const std::string n(name);
    onGui(
        [this, n] {
            if (quitting()) return;
            if (PageWindow* w = window(n)) {
                w->raise();
                w->activateWindow();
            }
        },
        true);
}

Result<std::vector<std::string>> QtShell::openDialog(const OpenDialogOptions& options) {
    Result<std::vector<std::string>> result = Error("the application is closing");
    onGui(
        [&] {
            QFileDialog dialog(nullptr, qs(options.title));
            if (options.folders) {
                dialog.setFileMode(QFileDialog::Directory);
                dialog.setOption(QFileDialog::ShowDirsOnly, true);
            } else {
                dialog.setFileMode(options.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
            }
            if (!options.canCreateFolders) dialog.setOption(QFileDialog::ReadOnly, true);
            QStringList filters;
            for (const DialogFilter& f : options.filters) filters << qs(f.displayName) + " (" + qs(f.pattern) + ")";
            if (!filters.isEmpty()) dialog.setNameFilters(filters);
            if (dialog.exec() != QDialog::Accepted) {
                result = Error("dialog cancelled");
                return;
            }
            std::vector<std::string> paths;
            for (const QString& p : dialog.selectedFiles())
                paths.push_back(QDir::toNativeSeparators(QDir::cleanPath(p)).toStdString());
            result = std::move(paths);
        },
        true);
    return result;
}

MaybeError QtShell::writeClipboardText(const std::string& text) {
    const bool ran = onGui([t = QString::fromStdString(text)] { QGuiApplication::clipboard()->setText(t); }, true);
    if (!ran) return Error("the application is closing");
    return std::nullopt;
}

void QtShell::quit() {
    // exit(), not quit(): Qt's quit() asks every window to close first, and the log and batch
    // windows refuse by design.
    quitting_ = true;
    onGui([] { QCoreApplication::exit(0); }, false);
}

void QtShell::attachApplication() {
    gui_ = new QObject;
    bridge_ = new PageBridge(methods_, [this](std::function<void()> f) { onGui(std::move(f), false); });
    // One off-the-record profile for the three pages: nothing is written to disk, and Chromium can
    // keep them in one renderer.
    profile_ = new QWebEngineProfile(qApp);
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    scheme_ = new PageSchemeHandler(profile_);
    profile_->installUrlSchemeHandler(kPageScheme, scheme_);
    std::unique_lock lock(appMu_);
    appAlive_ = true;
}

PageWindow* QtShell::window(std::string_view name) {
    for (std::size_t i = 0; i < kWindows.size(); ++i)
        if (name == kWindows[i].name) return windows_[i].data();
    return nullptr;
}

PageWindow* QtShell::ensureWindow(std::size_t index) {
    if (!windows_[index]) {
        auto* w = new PageWindow(kWindows[index], profile_, bridge_, [this] { return quitting(); });
        w->setWindowIcon(QIcon(QStringLiteral(":/icon/vellumo.png")));
        // The main window goes when closed and comes back with a fresh page when shown again.
        if (!kWindows[index].hideOnClose) w->setAttribute(Qt::WA_DeleteOnClose);
        windows_[index] = w;
    }
    return windows_[index].data();
}

void QtShell::createWindows() {
    for (std::size_t i = 0; i < kWindows.size(); ++i) {
        PageWindow* w = ensureWindow(i);
        if (kWindows[i].shownAtStart) w->show();
    }
}

void QtShell::createTray() {
    struct TrayEntry {
        const char* text;  // nullptr: a separator
        std::function<void()> action;
    };
    // The menu in its order. Still to join, each with its workflow: "识别剪贴板图片" first (the
    // clipboard recognition as a background task) and "检查更新" after "打开命令日志" (show the
    // main window, then the update check with quiet off).
    const TrayEntry entries[] = {
        {"显示主窗口", [this] { service_.showMainWindow(); }},
        {"打开批量转换", [this] { service_.OpenBatchWindow(); }},
        {"打开命令日志", [this] { service_.OpenLogWindow(); }},
        {nullptr, {}},
        {"退出",
         [this] {
             service_.Shutdown();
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
        QObject::connect(a, &QAction::triggered, gui_, [action = e.action] { runOnWorker(action); });
    }

    tray_ = new QSystemTrayIcon(QIcon(QStringLiteral(":/icon/vellumo.png")));
    tray_->setToolTip(QString::fromUtf8(kTrayTooltip));
    tray_->setContextMenu(trayMenu_);
    QObject::connect(tray_, &QSystemTrayIcon::activated, gui_, [this](QSystemTrayIcon::ActivationReason r) {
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
    {
        std::unique_lock lock(appMu_);
        appAlive_ = false;
    }
    delete tray_;
    tray_ = nullptr;
    delete trayMenu_;
    trayMenu_ = nullptr;
    for (auto& w : windows_) delete w.data();
    // The pages are gone with their windows; only now may their profile go.
    delete profile_;
    profile_ = nullptr;
}

}  // namespace vellumo
