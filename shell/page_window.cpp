#include "shell/page_window.h"

#include <cstdio>

#include <QCoreApplication>
#include <QCloseEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QPalette>
#include <QWebChannel>
#include <QWebEngineSettings>

#include "shell/page_bridge.h"
#include "shell/page_scheme.h"

namespace vellumo {

AppPage::AppPage(QWebEngineProfile* profile, QString view, QObject* parent)
    : QWebEnginePage(profile, parent), view_(std::move(view)) {
    setBackgroundColor(kWindowBackground);
    QWebEngineSettings* s = settings();
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    return isAppUrl(url);
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
    return nullptr;
}

void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                       const QString& source) {
    // Page errors end up next to the program's own diagnostics; info lines are not worth it.
    if (level == InfoMessageLevel) return;
    std::fprintf(stderr, "page %s: %s (%s:%d)\n", qUtf8Printable(view_), qUtf8Printable(message),
                 qUtf8Printable(source), line);
}

PageWindow::PageWindow(const WindowSpec& spec, QWebEngineProfile* profile, PageBridge* bridge,
                       std::function<bool()> quitting, AppPage* page)
    : spec_(spec), quitting_(std::move(quitting)) {
    // Drops are taken here whichever inner widget of the view (made now or with a page adopted
    // later) they reach.
    QCoreApplication::instance()->installEventFilter(this);
    setObjectName(QString::fromLatin1(spec.name));
    setWindowTitle(QString::fromUtf8(spec.title));
    resize(spec.size);
    setMinimumSize(spec.minimumSize);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kWindowBackground);
    setPalette(pal);
    setAutoFillBackground(true);

    if (page) {
        page->setParent(this);
        setPage(page);
        return;
    }
    page = makeAppPage(spec, profile, bridge, this);
    setPage(page);
    loadAppPage(page, spec);
}

AppPage* makeAppPage(const WindowSpec& spec, QWebEngineProfile* profile, PageBridge* bridge, QObject* parent) {
    auto* page = new AppPage(profile, QString::fromLatin1(spec.name), parent);
    // Each page has its own channel; the one bridge object is registered on all of them, so every
    // page receives every event and every reply.
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("bridge"), bridge);
    page->setWebChannel(channel);
    return page;
}

void loadAppPage(AppPage* page, const WindowSpec& spec) {
    page->load(pageUrl(QString::fromLatin1(spec.query)));
}

void PageWindow::closeEvent(QCloseEvent* event) {
    if (spec_.hideOnClose && !quitting_()) {
        event->ignore();
        hide();
        return;
    }
    event->accept();
}

namespace {

// The local file paths a drag carries; empty when it carries anything that is not a local file.
QStringList localFiles(const QMimeData* mime) {
    QStringList paths;
    if (!mime || !mime->hasUrls()) return paths;
    for (const QUrl& url : mime->urls()) {
        if (!url.isLocalFile()) return {};
        paths << url.toLocalFile();
    }
    return paths;
}

}  // namespace

bool PageWindow::event(QEvent* e) {
    return takeFileDrag(e) || QWebEngineView::event(e);
}

// The web view's inner widgets come and go with its page; an application-wide filter sees the drag
// before any of them, whichever it is.
bool PageWindow::eventFilter(QObject* watched, QEvent* e) {
    const QEvent::Type t = e->type();
    if (t == QEvent::Paint && onPaint_ && watched != this && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == this) {
        // A copy: the watcher may unset itself.
        const auto painted = onPaint_;
        painted();
    }
    const bool drag = t == QEvent::DragEnter || t == QEvent::DragMove || t == QEvent::Drop;
    if (drag && watched != this && watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == this &&
        takeFileDrag(e))
        return true;
    return QWebEngineView::eventFilter(watched, e);
}

bool PageWindow::takeFileDrag(QEvent* e) {
    if (e->type() != QEvent::DragEnter && e->type() != QEvent::DragMove && e->type() != QEvent::Drop) return false;
    auto* drop = static_cast<QDropEvent*>(e);
    const QStringList paths = localFiles(drop->mimeData());
    if (paths.isEmpty()) return false;
    if (!onFiles_) {
        drop->ignore();
        return true;
    }
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    if (e->type() == QEvent::Drop) onFiles_(paths);
    return true;
}

}  // namespace vellumo
