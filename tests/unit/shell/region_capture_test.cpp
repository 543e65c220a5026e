// The region capture on a real X server with two monitors of different sizes, the primary one on
// the right: each screen frozen in its own physical pixels, a drag made with real pointer input
// (xdotool), the crop compared pixel for pixel. The same program runs at scale 1, at scale 2
// (QT_SCALE_FACTOR) and with mixed factors (QT_SCREEN_SCALE_FACTORS); see tests/unit/CMakeLists.txt.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "shell/region_capture.h"
#include "support/qt_events.h"
#include "support/test_env.h"
#include "support/virtual_display.h"

namespace vellumo {
namespace {

using namespace std::chrono_literals;
using testing::VirtualDisplay;

// The monitors in X's physical pixels: "L" on the left, the primary "R" right of it and larger.
struct Monitor {
    const char* name;
    QRect native;
};
const Monitor kMonitors[] = {{"L", QRect(0, 0, 400, 300)}, {"R", QRect(400, 0, 640, 480)}};

VirtualDisplay* gDisplay = nullptr;
QApplication* gApp = nullptr;
std::string gProblem;

class CaptureEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        gDisplay = new VirtualDisplay("1040x480x24");
        if (!gDisplay->problem().empty()) {
            gProblem = gDisplay->problem();
            return;
        }
        // The server's one output becomes R (primary), replacing the monitor made for it; L is a
        // monitor without an output.
        const std::vector<std::vector<std::string>> xrandr = {
            {"xrandr", "--setmonitor", "R", "640/160x480/120+400+0", "screen"},
            {"xrandr", "--setmonitor", "L", "400/100x300/75+0+0", "none"},
            {"xrandr", "--output", "screen", "--primary"},
        };
        for (const auto& argv : xrandr) {
            if (gDisplay->run(argv) != 0) {
                gProblem = "xrandr failed: " + argv[1] + " " + argv[2] + " (is x11-xserver-utils installed?)";
                return;
            }
        }
        // No session bus here: libdbus's attempt to start one leaks, which the leak checker
        // would lay at this test's door.
        noBus_.emplace("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        // Nor GL: the overlays are plain widgets, and Mesa's GLX set-up (which the linked web
        // engine starts with the application) leaks on some machines.
        noGl_.emplace("QT_XCB_GL_INTEGRATION", "none");
        static int argc = 1;
        static char name[] = "region_capture_test";
        static char* argv[] = {name, nullptr};
        gApp = new QApplication(argc, argv);
    }
    void TearDown() override {
        delete gApp;
        delete gDisplay;
        noGl_.reset();
        noBus_.reset();
    }

private:
    std::optional<testing::ScopedEnv> noBus_;
    std::optional<testing::ScopedEnv> noGl_;
};

[[maybe_unused]] ::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new CaptureEnvironment);

// Every physical pixel of a screen different, so a crop off by one pixel or one screen shows.
QImage pattern(QSize size, int salt) {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb(x & 0xff, y & 0xff, ((x >> 8) | ((y >> 8) << 2) | (salt << 4)) & 0xff));
    return image;
}

// Shows a pattern on a screen, one image pixel to one screen pixel.
class PatternWindow final : public QWidget {
public:
    PatternWindow(QScreen* screen, QImage image)
        : QWidget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint), pixmap_(QPixmap::fromImage(image)) {
        pixmap_.setDevicePixelRatio(screen->devicePixelRatio());
        setAttribute(Qt::WA_OpaquePaintEvent);
        setScreen(screen);
        setGeometry(screen->geometry());
    }
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).drawPixmap(QPointF(0, 0), pixmap_);
        ++paints;
    }

private:
    QPixmap pixmap_;
};

using testing::pumpUntil;

QScreen* screenNamed(const char* name) {
    for (QScreen* s : QGuiApplication::screens())
        if (s->name() == QLatin1String(name)) return s;
    return nullptr;
}

class RegionCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(gProblem, "");
        ASSERT_EQ(QGuiApplication::screens().size(), 2) << "Qt sees the two monitors as two screens";
        for (int i = 0; i < 2; ++i) {
            QScreen* s = screenNamed(kMonitors[i].name);
            ASSERT_NE(s, nullptr) << kMonitors[i].name;
            // What each screen shows is known pixel for pixel before it is frozen.
            patterns_[i] = pattern(kMonitors[i].native.size(), i);
            windows_[i] = std::make_unique<PatternWindow>(s, patterns_[i]);
            windows_[i]->show();
        }
        ASSERT_TRUE(pumpUntil([&] { return windows_[0]->paints > 0 && windows_[1]->paints > 0; }, 10s))
            << "the pattern windows painted";
        // Drawn is not yet on the server: wait until a grab shows the patterns.
        ASSERT_TRUE(pumpUntil(
            [&] {
                frozen_ = freezeScreens();
                return frozen_.size() == 2 && imageOf(frozen_, 0) == patterns_[0] && imageOf(frozen_, 1) == patterns_[1];
            },
            10s))
            << "the screens show their patterns";
    }
    void TearDown() override {
        for (auto& w : windows_) w.reset();
        // The pointer back home, buttons up, for the next test.
        gDisplay->run({"xdotool", "mouseup", "1"});
    }

    static QImage imageOf(const std::vector<FrozenScreen>& screens, int monitor) {
        for (const FrozenScreen& f : screens) {
            if (f.screen && f.screen->name() == QLatin1String(kMonitors[monitor].name)) {
                QImage plain = f.image;
                plain.setDevicePixelRatio(1.0);
                return plain;
            }
        }
        return {};
    }

    // Starts a capture, plays the X input, and returns its answer (the outer nullopt: no answer).
    std::optional<std::optional<QImage>> capture(const std::vector<std::vector<std::string>>& input) {
        std::optional<std::optional<QImage>> answer;
        auto* c = new RegionCapture(freezeScreens(), [&](std::optional<QImage> image) { answer = std::move(image); });
        QPointer<RegionCapture> alive(c);
        // The overlays must be up and own the keyboard before the input comes.
        if (!pumpUntil(
                [&] {
                    for (QWidget* o : c->overlays())
                        if (!o || !o->isVisible() || !o->windowHandle() || !o->windowHandle()->isExposed()) return false;
                    return true;
                },
                10s)) {
            ADD_FAILURE() << "the overlays were not shown";
            delete c;
            return answer;
        }
        pumpUntil([] { return false; }, 200ms);
        auto played = std::async(std::launch::async, [input] {
            for (const auto& argv : input)
                if (gDisplay->run(argv) != 0) return false;
            return true;
        });
        EXPECT_TRUE(pumpUntil([&] { return played.wait_for(0s) == std::future_status::ready; }, 20s))
            << "xdotool played the input";
        EXPECT_TRUE(played.get()) << "every xdotool step succeeded";
        EXPECT_TRUE(pumpUntil([&] { return answer.has_value(); }, 10s)) << "the capture's answer";
        EXPECT_TRUE(pumpUntil([&] { return alive.isNull(); }, 10s)) << "the capture went away after answering";
        delete alive.data();
        return answer;
    }

    static std::vector<std::vector<std::string>> drag(QPoint from, QPoint to) {
        const auto s = [](int v) { return std::to_string(v); };
        return {{"xdotool", "mousemove", s(from.x()), s(from.y())},
                {"xdotool", "mousedown", "1"},
                {"xdotool", "mousemove", s((from.x() + to.x()) / 2), s((from.y() + to.y()) / 2)},
                {"xdotool", "mousemove", s(to.x()), s(to.y())},
                {"xdotool", "mouseup", "1"}};
    }

    QImage patterns_[2];
    std::unique_ptr<PatternWindow> windows_[2];
    std::vector<FrozenScreen> frozen_;
};

TEST_F(RegionCaptureTest, EachScreenIsFrozenInItsOwnPhysicalPixels) {
    // The scale the run asked for is the scale the screens have.
    const char* factor = std::getenv("QT_SCALE_FACTOR");
    for (const FrozenScreen& f : frozen_) {
        SCOPED_TRACE(f.screen->name().toStdString());
        EXPECT_DOUBLE_EQ(f.image.devicePixelRatio(), f.screen->devicePixelRatio());
        if (factor) {
            EXPECT_DOUBLE_EQ(f.screen->devicePixelRatio(), std::atof(factor));
        }
        const Monitor& m = f.screen->name() == QLatin1String("L") ? kMonitors[0] : kMonitors[1];
        EXPECT_EQ(f.image.size(), m.native.size());
    }
    // Mixed factors give the two screens different ratios.
    if (std::getenv("QT_SCREEN_SCALE_FACTORS")) {
        ASSERT_EQ(frozen_.size(), 2u);
        EXPECT_NE(frozen_[0].image.devicePixelRatio(), frozen_[1].image.devicePixelRatio());
    }
    EXPECT_EQ(QGuiApplication::primaryScreen()->name(), "R");
}

TEST_F(RegionCaptureTest, ADragCutsExactlyThePixelsBetweenItsCornersOnItsOwnScreen) {
    // Corners in the server's pixels; the expected crop in the screen's own physical pixels. Qt
    // hands the pointer over in whole logical pixels, so the corners lie on multiples of 6 pixels
    // from the screen's origin: reachable exactly at scale 1, 1.5 and 2.
    const struct {
        const char* name;
        QPoint from, to;
        int monitor;
        QRect crop;
    } cases[] = {
        {"left screen", {24, 30}, {120, 90}, 0, QRect(24, 30, 96, 60)},
        {"primary screen, dragged up and left", {400 + 300, 198}, {400 + 60, 42}, 1, QRect(60, 42, 240, 156)},
        // The pointer runs onto the other screen: the selection stops at its own screen's edge.
        {"left screen, pointer onto the primary", {348, 12}, {420, 252}, 0, QRect(348, 12, 52, 240)},
        {"primary screen, pointer onto the left", {400 + 96, 48}, {300, 198}, 1, QRect(0, 48, 96, 150)},
        // Past the bottom of the smaller screen (below it is no screen at all).
        {"left screen, pointer below it", {96, 198}, {162, 470}, 0, QRect(96, 198, 66, 102)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = capture(drag(c.from, c.to));
        ASSERT_TRUE(answer.has_value());
        ASSERT_TRUE(answer->has_value()) << "the drag was taken for a cancel";
        const QImage& got = **answer;
        EXPECT_EQ(got.size(), c.crop.size());
        EXPECT_TRUE(got.convertToFormat(QImage::Format_RGB32) == patterns_[c.monitor].copy(c.crop))
            << "the crop differs from the screen's pixels at " << c.crop.x() << "," << c.crop.y();
    }
}

TEST_F(RegionCaptureTest, EscARightClickAndAClickWithoutADragCancel) {
    const struct {
        const char* name;
        std::vector<std::vector<std::string>> input;
    } cases[] = {
        {"Esc", {{"xdotool", "mousemove", "500", "100"}, {"xdotool", "key", "Escape"}}},
        {"Esc in the middle of a drag",
         {{"xdotool", "mousemove", "500", "100"}, {"xdotool", "mousedown", "1"}, {"xdotool", "mousemove", "600", "200"},
          {"xdotool", "key", "Escape"}}},
        {"right click", {{"xdotool", "mousemove", "100", "100"}, {"xdotool", "click", "3"}}},
        {"click", {{"xdotool", "mousemove", "100", "100"}, {"xdotool", "click", "1"}}},
        {"a drag of a pixel", drag({700, 300}, {701, 301})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = capture(c.input);
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->has_value());
        gDisplay->run({"xdotool", "mouseup", "1"});
    }
}

TEST(PhysicalCrop, CornersAreScaledRoundedOutwardsAndClipped) {
    const struct {
        const char* name;
        QPointF a, b;
        qreal dpr;
        QRect crop;
    } cases[] = {
        {"scale 1", {10, 20}, {30, 25}, 1.0, QRect(10, 20, 20, 5)},
        {"scale 2", {10, 20}, {30, 25}, 2.0, QRect(20, 40, 40, 10)},
        {"scale 1.5, exact", {10, 20}, {30, 26}, 1.5, QRect(15, 30, 30, 9)},
        {"scale 1.5, between pixels", {10.5, 1}, {11, 2}, 1.5, QRect(15, 1, 2, 2)},
        {"reversed corners", {30, 25}, {10, 20}, 1.0, QRect(10, 20, 20, 5)},
        {"clipped to the image", {-5, -5}, {500, 500}, 2.0, QRect(0, 0, 100, 80)},
        {"no area", {10, 10}, {10, 40}, 2.0, QRect()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(physicalCrop(c.a, c.b, c.dpr, QSize(100, 80)), c.crop);
    }
}

}  // namespace
}  // namespace vellumo
