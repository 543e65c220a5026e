/*
 * Freezes the screens as pictures, lets the user drag a rectangle over them, and answers with the
 * pixels cut out of the frozen picture, or with nothing on cancel. A capture puts one overlay over
 * each frozen screen, and the overlays report back to it when a drag starts, ends or is cancelled.
 * Selections are kept in the overlay's logical coordinates and become image pixels in
 * physicalCrop. Whatever ends the capture goes through finish or the destructor, which share a
 * flag so that the answer is given once.
 */
#include "shell/region_capture.h"

#include <algorithm>
#include <cmath>

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace vellumo {

std::vector<FrozenScreen> freezeScreens() {
    std::vector<FrozenScreen> out;
    for (QScreen* s : QGuiApplication::screens()) {
        // Window 0 is the whole screen; the picture comes in the screen's physical pixels.
        QImage image = s->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
        // A screen that yields no picture is left out, so the result can be shorter than the
        // screen list, even empty.
        if (image.isNull()) continue;
        // Lets the picture draw at the screen's logical size; the overlay also reads this ratio
        // back for its crops.
        image.setDevicePixelRatio(s->devicePixelRatio());
        out.push_back({s, s->geometry(), std::move(image)});
    }
    return out;
}

// Takes the corners in any order and rounds outwards, so a partly covered pixel is included. At a
// ratio of 1.5, (10, 10) to (21, 20) gives left 15, top 15, right 31.5 rounded up to 32 and bottom
// 30: 17 × 15 pixels.
QRect physicalCrop(QPointF a, QPointF b, qreal dpr, QSize imageSize) {
    // A hair of tolerance: 10 * 1.5 must stay 15 and not become 14.999999 rounded down.
    constexpr qreal kSlack = 1e-6;
    const int left = static_cast<int>(std::floor(std::min(a.x(), b.x()) * dpr + kSlack));
    const int top = static_cast<int>(std::floor(std::min(a.y(), b.y()) * dpr + kSlack));
    const int right = static_cast<int>(std::ceil(std::max(a.x(), b.x()) * dpr - kSlack));
    const int bottom = static_cast<int>(std::ceil(std::max(a.y(), b.y()) * dpr - kSlack));
    if (right <= left || bottom <= top) return {};
    // QRect's corner points are inclusive, hence the minus one; the intersection keeps the crop
    // inside the picture.
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)).intersected(QRect(QPoint(0, 0), imageSize));
}

class CaptureOverlay final : public QWidget {
public:
    CaptureOverlay(RegionCapture& owner, FrozenScreen frozen)
        // Above everything, no frame, no task-bar entry; on X11 not placed or decorated by the
        // window manager either, so it covers exactly its screen.
        : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                               Qt::X11BypassWindowManagerHint),
          owner_(&owner),
          frozen_(std::move(frozen)),
          pixmap_(QPixmap::fromImage(frozen_.image)) {
        pixmap_.setDevicePixelRatio(frozen_.image.devicePixelRatio());
        // paintEvent starts by drawing the picture over the background, so Qt need not erase it
        // first.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setCursor(Qt::CrossCursor);
        setFocusPolicy(Qt::StrongFocus);
        setWindowTitle(QStringLiteral("截图识别"));
        if (frozen_.screen) setScreen(frozen_.screen);
        setGeometry(frozen_.geometry);
    }

    void clearSelection() {
        selecting_ = false;
        hasSelection_ = false;
        update();
    }

    // Esc must reach the capture wherever the focus was. A window not yet mapped cannot take the
    // keyboard, nor can anyone while the hotkey's own grab is active (its keys still held), so
    // this tries again for a few seconds.
    void takeKeyboard(int attemptsLeft = 150) {
        if (!owner_) return;
        raise();
        activateWindow();
        if (QWindow* w = windowHandle(); w && w->isExposed() && w->setKeyboardGrabEnabled(true)) {
            setFocus(Qt::OtherFocusReason);
            return;
        }
        // 150 retries 20 ms apart make about 3 seconds. With this overlay as the timer's context,
        // a retry dies with it.
        if (attemptsLeft > 0) QTimer::singleShot(20, this, [this, attemptsLeft] { takeKeyboard(attemptsLeft - 1); });
    }

    void releaseKeyboardGrab() {
        if (QWindow* w = windowHandle()) w->setKeyboardGrabEnabled(false);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawPixmap(QPointF(0, 0), pixmap_);
        const QColor dim(0, 0, 0, 110);
        if (!hasSelection_) {
            p.fillRect(rect(), dim);
            p.setPen(Qt::white);
            p.drawText(rect(), Qt::AlignCenter, QStringLiteral("拖动鼠标框选要识别的区域，Esc 取消"));
            return;
        }
        const QRectF sel = QRectF(anchor_, current_).normalized();
        QPainterPath outside;
        // With odd-even filling the selection lies inside both rectangles and stays undimmed.
        outside.setFillRule(Qt::OddEvenFill);
        outside.addRect(QRectF(rect()));
        outside.addRect(sel);
        p.fillPath(outside, dim);
        p.setPen(QPen(QColor(59, 130, 246), 0));
        p.drawRect(sel);
        // The label shows the size of the picture that a release here would deliver, in physical
        // pixels rather than logical units.
        const QRect crop = physicalCrop(anchor_, current_, frozen_.image.devicePixelRatio(), frozen_.image.size());
        const QString size = QStringLiteral("%1 × %2").arg(crop.width()).arg(crop.height());
        // Above the selection if there is room, otherwise below: a top of 10 puts the text 14
        // units under the bottom edge.
        const QPointF at(sel.left(), sel.top() > 18 ? sel.top() - 4 : sel.bottom() + 14);
        p.setPen(Qt::white);
        p.drawText(at, size);
    }

    void mousePressEvent(QMouseEvent* e) override {
        if (!owner_) return;
        if (e->button() == Qt::RightButton) {
            owner_->cancel();
            return;
        }
        if (e->button() != Qt::LeftButton) return;
        owner_->selectionStarted(this);
        anchor_ = current_ = clamped(e->position());
        selecting_ = true;
        hasSelection_ = true;
        update();
    }

    // The pointer may wander onto another screen; the selection stays on this one, at its edge.
    void mouseMoveEvent(QMouseEvent* e) override {
        if (!selecting_) return;
        current_ = clamped(e->position());
        update();
    }

    void mouseReleaseEvent(QMouseEvent* e) override {
        if (!owner_ || e->button() != Qt::LeftButton || !selecting_) return;
        selecting_ = false;
        current_ = clamped(e->position());
        const QPointF drag = current_ - anchor_;
        const QRect crop = physicalCrop(anchor_, current_, frozen_.image.devicePixelRatio(), frozen_.image.size());
        // Too short a drag on either axis counts as a cancel, so a plain click ends the capture.
        // The limit applies to logical units, before scaling.
        if (std::abs(drag.x()) < RegionCapture::kMinDrag || std::abs(drag.y()) < RegionCapture::kMinDrag ||
            crop.isEmpty()) {
            owner_->cancel();
            return;
        }
        QImage region = frozen_.image.copy(crop);
        // The copy inherits the screen's ratio; at 1.0 its logical size equals its pixel count.
        region.setDevicePixelRatio(1.0);
        owner_->finish(std::move(region));
    }

    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Escape && owner_) {
            owner_->cancel();
            return;
        }
        QWidget::keyPressEvent(e);
    }

    // Closed from outside (a window manager's close): the same as Esc.
    void closeEvent(QCloseEvent* e) override {
        if (owner_) owner_->cancel();
        QWidget::closeEvent(e);
    }

private:
    QPointF clamped(QPointF p) const {
        // The upper bound is the full width, not width minus one, so a drag can take in the last
        // pixel column: 1920 at 1.5 gives a right edge of 2880, and column 2879 is included.
        return {std::clamp(p.x(), 0.0, static_cast<qreal>(width())), std::clamp(p.y(), 0.0, static_cast<qreal>(height()))};
    }

    QPointer<RegionCapture> owner_;
    FrozenScreen frozen_;
    QPixmap pixmap_;
    QPointF anchor_;
    QPointF current_;
    bool selecting_ = false;
    bool hasSelection_ = false;
};

RegionCapture::RegionCapture(std::vector<FrozenScreen> screens, Answer answer) : answer_(std::move(answer)) {
    for (FrozenScreen& f : screens) overlays_.emplace_back(new CaptureOverlay(*this, std::move(f)));
    CaptureOverlay* keyboard = nullptr;
    for (const auto& o : overlays_) {
        o->show();
        if (!keyboard && o->geometry().contains(QCursor::pos())) keyboard = o;
    }
    // With the pointer on none of the overlays, the first one takes the keyboard.
    if (!keyboard && !overlays_.empty()) keyboard = overlays_.front();
    if (keyboard) keyboard->takeKeyboard();
    // Cancelling waits for the event loop, so the answer does not run inside the constructor.
    if (overlays_.empty()) QTimer::singleShot(0, this, [this] { cancel(); });
}

RegionCapture::~RegionCapture() {
    // Destroyed before an outcome, the capture still answers, as cancelled. The flag is set first,
    // so a cancel arriving during the clean-up does nothing.
    if (!answered_) {
        answered_ = true;
        if (Answer a = std::move(answer_)) a(std::nullopt);
    }
    for (const auto& o : overlays_) delete o.data();
}

void RegionCapture::cancel() { finish(std::nullopt); }

std::vector<QWidget*> RegionCapture::overlays() const {
    std::vector<QWidget*> out;
    for (const auto& o : overlays_) out.push_back(o.data());
    return out;
}

void RegionCapture::selectionStarted(CaptureOverlay* on) {
    for (const auto& o : overlays_)
        if (o && o != on) o->clearSelection();
}

void RegionCapture::finish(std::optional<QImage> image) {
    // The first outcome wins; later calls, such as a close after a release, return here.
    if (answered_) return;
    answered_ = true;
    for (const auto& o : overlays_) {
        if (!o) continue;
        o->releaseKeyboardGrab();
        o->hide();
        // Deferred, because finish is often called from this overlay's own mouse or key handler,
        // which must still return.
        o->deleteLater();
    }
    // Runs after the overlays are hidden; moving the callback out first leaves none behind in the
    // member.
    if (Answer a = std::move(answer_)) a(std::move(image));
    // The capture must therefore live on the heap.
    deleteLater();
}

}  // namespace vellumo
