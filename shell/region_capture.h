#pragma once
// Choosing a region of the screen: every screen frozen as it was, one frameless overlay per screen
// showing that screen's image at its own device pixel ratio, a rectangle dragged on one of them,
// and the pixels under it cut from that screen's image in its physical pixels.

#include <functional>
#include <optional>
#include <vector>

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QSize>

class QScreen;
class QWidget;

namespace vellumo {

struct FrozenScreen {
    QScreen* screen = nullptr;
    QRect geometry;  // logical, in the virtual desktop
    QImage image;    // the screen's physical pixels as they were; its device pixel ratio set
};

// Every screen's picture as it is now.
std::vector<FrozenScreen> freezeScreens();

// The image pixels under the rectangle between two corner points given in a screen's logical
// coordinates, for a screen of ratio `dpr`: scaled, rounded outwards, clipped to the image.
QRect physicalCrop(QPointF a, QPointF b, qreal dpr, QSize imageSize);

class CaptureOverlay;

// One capture. Answers exactly once, on the GUI thread: the selected pixels, or nothing when the
// user cancelled (Esc, a right click, a click without a drag); then the overlays close and the
// object deletes itself. Deleting it before that answers "cancelled".
class RegionCapture : public QObject {
    Q_OBJECT
public:
    using Answer = std::function<void(std::optional<QImage>)>;

    // Drags shorter than this (logical pixels, either side) count as a click.
    static constexpr int kMinDrag = 3;

    RegionCapture(std::vector<FrozenScreen> screens, Answer answer);
    ~RegionCapture() override;

    void cancel();
    // One overlay per frozen screen, in their order (tests drive them).
    std::vector<QWidget*> overlays() const;

private:
    friend class CaptureOverlay;
    void finish(std::optional<QImage> image);
    // A press on one overlay ends any selection begun on another.
    void selectionStarted(CaptureOverlay* on);

    Answer answer_;
    std::vector<QPointer<CaptureOverlay>> overlays_;
    bool answered_ = false;
};

}  // namespace vellumo
