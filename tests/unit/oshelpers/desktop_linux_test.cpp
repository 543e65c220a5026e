// The clipboard tools and the global hotkey against a real X server of the test's own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "oshelpers/clipboard.h"
#include "oshelpers/hotkey.h"
#include "support/test_env.h"
#include "support/virtual_display.h"
#include "support/within.h"

namespace vellumo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vellumo::testing::readFile;
using vellumo::testing::ScopedEnv;
using vellumo::testing::TempDir;
using vellumo::testing::VirtualDisplay;
using vellumo::testing::within;

// Checks clipboard image saving and global hotkeys against real X clients on a private display.
// The clipboard tests have xclip own a selection, wait until the server lists its type, then call
// the save functions and compare the files below LOCALAPPDATA. The hotkey tests register a
// combination, send keys with xdotool and count callbacks, then call the returned stop function.
// Both fixtures check in SetUp that the display came up; the plain tests need none.
std::string pngBytes() {
    // Not a real picture: the tools pass bytes through untouched, NULs and high bytes included.
    std::string png("\x89PNG\r\n\x1a\n", 8);
    // 131 is odd, so the low byte runs through all 256 values before repeating: 0x00, 0x83, 0x06
    // and so on. A conversion of line ends or text encoding would show.
    for (int i = 0; i < 300000; ++i) png.push_back(static_cast<char>((i * 131) & 0xff));
    return png;
}

class ClipboardLinuxTest : public ::testing::Test {
protected:
    // Declared first because localAppData builds its path from it, and members are destroyed in
    // reverse, so the folder outlasts the display and its clients.
    TempDir dir;
    // An app-data path with a typographic apostrophe, spaces and Chinese.
    ScopedEnv localAppData{"LOCALAPPDATA", (dir / "O’Brien 的 data").string()};
    VirtualDisplay display;

    // A fatal failure here makes googletest skip the test body, so no test runs without a display.
    void SetUp() override { ASSERT_EQ(display.problem(), ""); }

    // Offers `file` on the clipboard as `type` and waits until the server says so.
    void offer(const fs::path& file, const std::string& type) {
        // X keeps no copy of a selection; the owner hands it over on request. So xclip is spawned
        // and left running, with -quiet holding it in the foreground.
        ASSERT_TRUE(display.spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", file.string()}));
        ASSERT_TRUE(within(10s, [&] {
            // TARGETS lists the offered types one per line, and -x demands a whole-line match, so
            // a longer type name containing this one does not count.
            return display.run({"sh", "-c", "xclip -selection clipboard -t TARGETS -o | grep -qx '" + type + "'"}) == 0;
        })) << "xclip offering " << type;
    }
    fs::path clipboardFolder() const { return dir / "O’Brien 的 data" / "VellumoClient" / "clipboard"; }
    std::size_t savedFiles() const {
        std::error_code ec;
        // The folder may not exist before the first save, and directory_iterator would throw on
        // it, so a missing folder counts as zero files.
        if (!fs::exists(clipboardFolder(), ec)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(clipboardFolder()), fs::directory_iterator()));
    }
};

TEST_F(ClipboardLinuxTest, APngOnTheClipboardIsSavedByteForByte) {
    const std::string png = pngBytes();
    offer(dir.write("shot.png", png), "image/png");

    auto has = ClipboardContainsImage();
    ASSERT_TRUE(has) << has.error().text();
    EXPECT_TRUE(has.value());

    auto saved = SaveClipboardImageToTemp();
    ASSERT_TRUE(saved) << saved.error().text();
    const fs::path path = fs::u8path(saved.value());
    EXPECT_EQ(path.parent_path(), clipboardFolder());
    const std::string name = path.filename().string();
    EXPECT_TRUE(name.starts_with("clipboard_") && name.ends_with(".png")) << name;
    // "clipboard_" is 10 characters long, so the first non-digit from there must be the dot of
    // ".png". In "clipboard_17.png" that is index 12, which is 16 - 4.
    EXPECT_EQ(name.find_first_not_of("0123456789", 10), name.size() - 4) << name;
    EXPECT_EQ(readFile(path), png);

    // A second save keeps the first file and makes a new one.
    auto again = SaveClipboardImageToTemp();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_NE(again.value(), saved.value());
    EXPECT_EQ(savedFiles(), 2u);
}

TEST_F(ClipboardLinuxTest, AFiftyMegabyteImageCrossesWhole) {
    // Large selections cross X in increments; the file must still get every byte.
    std::string big(50u << 20, '\0');
    // Every 4096-byte block starts with the low byte of its block number, so block 5 starts with 5
    // and block 256 with 0 again. A lost or swapped block then changes the content, not just the
    // size.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
    big.replace(0, 8, std::string("\x89PNG\r\n\x1a\n", 8));
    offer(dir.write("big.png", big), "image/png");
    auto saved = SaveClipboardImageToTemp();
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(fs::file_size(fs::u8path(saved.value())), big.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 50 MB strings on a mismatch.
    EXPECT_TRUE(readFile(fs::u8path(saved.value())) == big);
}

TEST_F(ClipboardLinuxTest, WithoutAPngTheSaveFailsLikeTheScriptAndLeavesNoFile) {
    struct Case {
        const char* name;
        const char* type;  // nullptr: nothing offered at all
        const char* offeredHint;
    };
    const Case cases[] = {
        {"an empty clipboard", nullptr, nullptr},  // first: later owners keep the selection
        {"text only", "text/plain", "text/plain"},
        {"a JPEG only", "image/jpeg", "image/jpeg"},
    };
    for (const Case& c : cases) {
        // The content is the same for both offered types, so only the type differs between these
        // cases.
        if (c.type) offer(dir.write("content", "x = 1\n"), c.type);
        auto has = ClipboardContainsImage();
        // Having no image is an ordinary answer of false, not an error; only the save below fails.
        ASSERT_TRUE(has) << c.name << ": " << has.error().text();
        EXPECT_FALSE(has.value()) << c.name;

        auto saved = SaveClipboardImageToTemp();
        ASSERT_FALSE(saved) << c.name;
        const std::string& text = saved.error().text();
        EXPECT_TRUE(text.starts_with("exit status 1\n")) << c.name << ": " << text;
        EXPECT_NE(text.find("Clipboard does not contain an image."), std::string::npos) << c.name;
        // The empty clipboard has no type to name, and find must not be given a null pointer.
        if (c.offeredHint) {
            EXPECT_NE(text.find(c.offeredHint), std::string::npos) << c.name << ": " << text;
        }
        ASSERT_NE(saved.error().cause(), nullptr);
        // The cause holds the bare exit status, while the outer text adds the tool's message after
        // it.
        EXPECT_EQ(saved.error().cause()->text(), "exit status 1");
        EXPECT_EQ(savedFiles(), 0u) << c.name;
    }
}

TEST_F(ClipboardLinuxTest, AMissingToolIsNamedWithItsPackage) {
    // The temporary folder holds no xclip, so the lookup fails although the display itself is
    // running.
    ScopedEnv path("PATH", dir.path().string());
    auto has = ClipboardContainsImage();
    ASSERT_FALSE(has);
    EXPECT_NE(has.error().text().find("xclip"), std::string::npos) << has.error().text();
    EXPECT_NE(has.error().text().find("请安装软件包 xclip"), std::string::npos) << has.error().text();
    auto saved = SaveClipboardImageToTemp();
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().text().find("请安装软件包 xclip"), std::string::npos) << saved.error().text();
}

TEST(ClipboardFiles, TwoSavesInOneTickGetTwoFiles) {
    TempDir dir;
    auto first = createClipboardFile(dir.path().string(), 1700000000000000000LL);
    // The same stamp again: the name is taken, so the number goes up by one and the first file is
    // kept.
    auto second = createClipboardFile(dir.path().string(), 1700000000000000000LL);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(fs::path(first.value()).filename(), "clipboard_1700000000000000000.png");
    EXPECT_EQ(fs::path(second.value()).filename(), "clipboard_1700000000000000001.png");
    // A folder that does not exist is reported with its path.
    auto unwritable = createClipboardFile((dir / "missing" / "folder").string(), 1);
    ASSERT_FALSE(unwritable);
    EXPECT_NE(unwritable.error().text().find("missing/folder"), std::string::npos) << unwritable.error().text();
}

class HotkeyX11Test : public ::testing::Test {
protected:
    VirtualDisplay display;
    // Atomic because the callback may run on another thread while the test polls the count.
    std::atomic<int> presses{0};

    void SetUp() override { ASSERT_EQ(display.problem(), ""); }
    // The callback holds a pointer to the fixture, so a registration has to be stopped before the
    // test ends.
    std::function<void()> counter() {
        return [this] { ++presses; };
    }
    void press(const std::string& keys) { ASSERT_EQ(display.run({"xdotool", "key", keys}), 0) << "xdotool key " << keys; }
};

TEST_F(HotkeyX11Test, EachPressOfCtrlAltMCallsBackOnceAndNothingElseDoes) {
    auto stop = RegisterClipboardHotkey("Ctrl+Alt+M", counter());
    ASSERT_TRUE(stop) << stop.error().text();

    press("ctrl+alt+m");
    ASSERT_TRUE(within(5s, [&] { return presses.load() == 1; })) << "the callback of one press";
    // Near misses: one modifier too many, then Alt missing, then Ctrl missing.
    press("ctrl+alt+shift+m");
    press("ctrl+m");
    press("alt+m");
    // NumLock on must not break it.
    press("Num_Lock");
    // X reports NumLock as a modifier of its own, so a grab for exactly Ctrl+Alt would miss this
    // press.
    press("ctrl+alt+m");
    ASSERT_TRUE(within(5s, [&] { return presses.load() == 2; })) << "the callback of a press with NumLock on";
    // The wait above ends as soon as the count is 2; the pause gives a surplus callback time to
    // show up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(presses.load(), 2);

    stop.value()();
    press("ctrl+alt+m");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(presses.load(), 2) << "a press after the stop";
}

TEST_F(HotkeyX11Test, ASecondRegistrationFailsAndTheStopFreesTheCombinationAtOnce) {
    auto first = RegisterClipboardHotkey("Ctrl+Alt+M", counter());
    ASSERT_TRUE(first) << first.error().text();

    auto second = RegisterClipboardHotkey("Ctrl+Alt+M", counter());
    ASSERT_FALSE(second);
    // BadAccess is X's answer when another client already holds the key grab.
    EXPECT_TRUE(second.error().text().starts_with("register hotkey Ctrl+Alt+M failed: BadAccess"))
        << second.error().text();

    first.value()();
    auto third = RegisterClipboardHotkey("Ctrl+Alt+M", counter());
    ASSERT_TRUE(third) << third.error().text();
    press("ctrl+alt+m");
    // EXPECT rather than ASSERT, so the stop below still runs when the callback fails to come.
    EXPECT_TRUE(within(5s, [&] { return presses.load() == 1; })) << "the callback after registering again";
    third.value()();
}

// The two combinations side by side, as the client registers them: each press starts only its own
// action, and each can be taken by another client on its own.
TEST_F(HotkeyX11Test, CtrlAltShiftMBesideCtrlAltMEachStartsItsOwnAction) {
    std::atomic<int> captures{0};
    auto clipboard = RegisterClipboardHotkey(kHotkeyName, counter());
    ASSERT_TRUE(clipboard) << clipboard.error().text();
    auto capture = RegisterGlobalHotkey(HotkeyKeys::CtrlAltShiftM, kCaptureHotkeyName, [&] { ++captures; });
    ASSERT_TRUE(capture) << capture.error().text();

    press("ctrl+alt+shift+m");
    ASSERT_TRUE(within(5s, [&] { return captures.load() == 1; })) << "the capture callback of one press";
    press("ctrl+alt+m");
    ASSERT_TRUE(within(5s, [&] { return presses.load() == 1; })) << "the clipboard callback of one press";
    // Belongs to neither combination, so both counts must stay as they are.
    press("ctrl+shift+m");
    press("Num_Lock");
    press("ctrl+alt+shift+m");
    ASSERT_TRUE(within(5s, [&] { return captures.load() == 2; })) << "the capture callback with NumLock on";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(presses.load(), 1);
    EXPECT_EQ(captures.load(), 2);

    auto taken = RegisterGlobalHotkey(HotkeyKeys::CtrlAltShiftM, kCaptureHotkeyName, [] {});
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().text().starts_with("register hotkey Ctrl+Alt+Shift+M failed: BadAccess"))
        << taken.error().text();

    // Stopping one leaves the other working.
    capture.value()();
    // Sent before the press that is waited for, so a wrong callback from it has had time to be
    // counted by the checks below.
    press("ctrl+alt+shift+m");
    press("ctrl+alt+m");
    ASSERT_TRUE(within(5s, [&] { return presses.load() == 2; })) << "the clipboard callback after the capture's stop";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(captures.load(), 2) << "a capture press after its stop";
    EXPECT_EQ(presses.load(), 2) << "Ctrl+Alt+Shift+M reached the Ctrl+Alt+M callback";
    clipboard.value()();
}

TEST(HotkeyWithoutX, FailsWithAClearReason) {
    // nullopt removes the variable, whatever display the machine running the tests has.
    ScopedEnv display("DISPLAY", std::nullopt);
    {
        ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
        auto r = RegisterClipboardHotkey("Ctrl+Alt+M", [] {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  "register hotkey Ctrl+Alt+M failed: no X display: a Wayland session offers no global hotkeys to "
                  "applications");
    }
    // Removed explicitly, since the tests may themselves run in a Wayland session and would then
    // get the other message.
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    auto r = RegisterClipboardHotkey("Ctrl+Alt+M", [] {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "register hotkey Ctrl+Alt+M failed: no X display (DISPLAY is not set)");
}

}  // namespace
}  // namespace vellumo
