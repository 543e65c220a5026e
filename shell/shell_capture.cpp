// The screen capture half of the Qt shell: a worker asks, the GUI thread shows the overlays (or
// asks the desktop portal), and the worker waits for the user's answer.

#include <QBuffer>
#include <QGuiApplication>
#include <QTimer>

#ifndef _WIN32
#include "shell/portal_screenshot.h"
#endif
#include "shell/qt_shell.h"
#include "shell/region_capture.h"

namespace vellumo {

namespace {
// Our own windows are hidden before the screen is frozen, so they are not in the picture; the
// windows below need a moment to draw themselves again.
constexpr int kHiddenSettleMs = 250;

[[maybe_unused]] bool waylandSession() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}
}  // namespace

struct QtShell::PendingCapture {
    enum class Stage { Queued, Started, Abandoned };
    std::atomic<Stage> stage{Stage::Queued};
    OneShot<Result<std::optional<std::string>>> answer;
};

Result<std::optional<std::string>> QtShell::captureScreenRegion() {
    if (gui_.isGuiThread()) return Error("a screen capture cannot be awaited on the GUI thread");
    auto pending = std::make_shared<PendingCapture>();
    {
        std::lock_guard lock(capturesMu_);
        if (capturesClosed_) return Error(kClosingText);
        captures_.insert(pending);
    }
    const MaybeError started = gui_.run([this, pending] { startCapture(pending); }, "start the screen capture");
    if (started) {
        auto queued = PendingCapture::Stage::Queued;
        if (pending->stage.compare_exchange_strong(queued, PendingCapture::Stage::Abandoned))
            pending->answer.answer(*started);
    }
    // No time limit: the user takes as long as they like; the capture's end, or the application
    // closing, answers.
    auto result = pending->answer.wait();
    {
        std::lock_guard lock(capturesMu_);
        captures_.erase(pending);
    }
    return result;
}

void QtShell::startCapture(const std::shared_ptr<PendingCapture>& pending) {
    auto queued = PendingCapture::Stage::Queued;
    if (!pending->stage.compare_exchange_strong(queued, PendingCapture::Stage::Started)) return;
    if (quitting()) {
        pending->answer.answer(std::optional<std::string>());
        return;
    }
    if (activeCapture_) {
        pending->answer.answer(Error(std::string(kCaptureBusyText)));
        return;
    }
#ifndef _WIN32
    if (waylandSession()) {
        // An application may not read a Wayland screen; the desktop does the capture. The portal
        // wants the parent in its exported form, which this Qt cannot give: none is passed.
        auto* request = new QObject(qApp);
        activeCapture_ = request;
        PortalScreenshot::request(QString(), [pending, request](Result<std::optional<std::string>> r) {
            request->deleteLater();
            pending->answer.answer(std::move(r));
        });
        return;
    }
#endif
    std::vector<QPointer<PageWindow>> hidden;
    for (auto& w : windows_) {
        if (w && w->isVisible() && !w->isMinimized()) {
            w->hide();
            hidden.emplace_back(w);
        }
    }
    if (hidden.empty()) {
        freezeAndCapture(pending, {});
        return;
    }
    // Holds the place, so a second capture asked for meanwhile is refused.
    auto* placeholder = new QObject(qApp);
    activeCapture_ = placeholder;
    QTimer::singleShot(kHiddenSettleMs, placeholder, [this, pending, hidden, placeholder] {
        placeholder->deleteLater();
        activeCapture_ = nullptr;
        freezeAndCapture(pending, hidden);
    });
}

void QtShell::freezeAndCapture(const std::shared_ptr<PendingCapture>& pending,
                               std::vector<QPointer<PageWindow>> hidden) {
    const auto restore = [this, hidden] {
        if (quitting()) return;
        for (const auto& w : hidden)
            if (w) w->show();
    };
    if (quitting() || pending->answer.answered()) {
        pending->answer.answer(std::optional<std::string>());
        return;
    }
    std::vector<FrozenScreen> screens = freezeScreens();
    if (screens.empty()) {
        restore();
        pending->answer.answer(Error("无法读取屏幕画面，截图识别不可用"));
        return;
    }
    activeCapture_ = new RegionCapture(std::move(screens), [pending, restore](std::optional<QImage> image) {
        restore();
        if (!image) {
            pending->answer.answer(std::optional<std::string>());
            return;
        }
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image->save(&buffer, "PNG")) {
            pending->answer.answer(Error("截图无法编码为 PNG"));
            return;
        }
        pending->answer.answer(std::optional<std::string>(png.toStdString()));
    });
}

void QtShell::settleCaptures() {
    std::vector<std::shared_ptr<PendingCapture>> captures;
    {
        std::lock_guard lock(capturesMu_);
        capturesClosed_ = true;
        captures.assign(captures_.begin(), captures_.end());
    }
    for (const auto& c : captures) c->answer.answer(std::optional<std::string>());
    delete activeCapture_.data();
}

}  // namespace vellumo
