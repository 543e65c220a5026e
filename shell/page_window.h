#pragma once
// A native window showing one view of the page program.

#include <functional>

#include <QColor>
#include <QSize>
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineView>

class QWebChannel;

namespace vellumo {

class PageBridge;

struct WindowSpec {
    const char* name;     // the handle the service keeps: "main", "logs", "batch"
    const char* title;
    QSize size;
    QSize minimumSize;
    const char* query;    // page address "/" plus this query
    bool shownAtStart;
    bool hideOnClose;     // the close is cancelled and the window hidden, its page kept running
};

inline const QColor kWindowBackground(18, 24, 34);

// Only the app's own origin is ever loaded; every other navigation and every new window is refused.
class AppPage final : public QWebEnginePage {
    Q_OBJECT

public:
    AppPage(QWebEngineProfile* profile, QString view, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;

private:
    QString view_;
};

// The page of a view with the bridge on its channel, not yet loaded. A page needs no window to
// run: a hidden window's page can load and listen long before its window is first shown.
AppPage* makeAppPage(const WindowSpec& spec, QWebEngineProfile* profile, PageBridge* bridge, QObject* parent);
void loadAppPage(AppPage* page, const WindowSpec& spec);

class PageWindow final : public QWebEngineView {
    Q_OBJECT

public:
    // `quitting` tells whether the application is ending, when even hide-on-close windows close.
    // `page`: a page made by makeAppPage and loaded already, that the window takes over; without one
    // the window makes and loads its own.
    PageWindow(const WindowSpec& spec, QWebEngineProfile* profile, PageBridge* bridge,
               std::function<bool()> quitting, AppPage* page = nullptr);

    const WindowSpec& spec() const { return spec_; }

    // Local files dropped on the window go here as paths, never to the page; unset: such drops are
    // refused. Other drags (text inside the page) pass through to the page as usual.
    void setFileDropHandler(std::function<void(const QStringList&)> handler) { onFiles_ = std::move(handler); }

    // Called at each paint of the view's drawing surface (a frame of the page reached the screen),
    // until unset.
    void setPaintWatcher(std::function<void()> watcher) { onPaint_ = std::move(watcher); }

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    // The drop events reach the web view's inner widget, which Qt creates with the page.
    bool takeFileDrag(QEvent* e);

    const WindowSpec& spec_;
    std::function<bool()> quitting_;
    std::function<void(const QStringList&)> onFiles_;
    std::function<void()> onPaint_;
};

}  // namespace vellumo
