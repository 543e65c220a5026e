// The global hotkey under Wine, which delivers WM_HOTKEY for synthesized key presses without a
// display.
#include "oshelpers/hotkey.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "oshelpers/wide_windows.h"

namespace vellumo {
namespace {

using namespace std::chrono_literals;

// Counts callbacks and waits for a count with a bound. The callbacks share its state, so one that
// arrives late (a fault under test) does not outlive what it writes to. A callback takes milliseconds;
// the bound is for a loaded machine, where a Wine test process was seen to stall for seconds.
constexpr auto kCallbackBound = 30s;
class Presses {
public:
    std::function<void()> callback() {
        return [state = state_] {
            std::lock_guard lock(state->mu);
            ++state->count;
            state->cv.notify_all();
        };
    }
    bool waitFor(int n, std::chrono::milliseconds bound = kCallbackBound) {
        std::unique_lock lock(state_->mu);
        return state_->cv.wait_for(lock, bound, [&] { return state_->count >= n; });
    }
    int count() {
        std::lock_guard lock(state_->mu);
        return state_->count;
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        int count = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Presses the keys in order and releases them in reverse, as a person's chord does.
void chord(std::initializer_list<WORD> keys) {
    std::vector<INPUT> in;
    for (WORD k : keys) {
        INPUT i{};
        i.type = INPUT_KEYBOARD;
        i.ki.wVk = k;
        in.push_back(i);
    }
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
        INPUT i{};
        i.type = INPUT_KEYBOARD;
        i.ki.wVk = *it;
        i.ki.dwFlags = KEYEVENTF_KEYUP;
        in.push_back(i);
    }
    ASSERT_EQ(SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT)), in.size())
        << systemErrorText(GetLastError());
}

void ctrlAltM() { chord({VK_CONTROL, VK_MENU, 'M'}); }

// Registers or fails the test; the returned stop function is empty on failure.
std::function<void()> registerOk(Presses& presses) {
    auto stop = RegisterClipboardHotkey(kHotkeyName, presses.callback());
    EXPECT_TRUE(stop.ok()) << stop.error().text();
    return stop.ok() ? stop.value() : std::function<void()>{};
}

TEST(HotkeyWindows, SecondRegistrationFailsWithTheSystemsText) {
    Presses presses;
    auto stop = registerOk(presses);
    ASSERT_TRUE(stop);

    auto second = RegisterClipboardHotkey(kHotkeyName, [] {});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(),
              "register hotkey Ctrl+Alt+M failed: " + systemErrorText(ERROR_HOTKEY_ALREADY_REGISTERED));

    // The name is only used in the message.
    auto named = RegisterClipboardHotkey("Strg+Alt+M", [] {});
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(named.error().text(),
              "register hotkey Strg+Alt+M failed: " + systemErrorText(ERROR_HOTKEY_ALREADY_REGISTERED));

    // What another program sees: the combination Ctrl+Alt+M is taken.
    EXPECT_FALSE(RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_ALT, 'M'));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HOTKEY_ALREADY_REGISTERED));
    stop();
}

TEST(HotkeyWindows, OnlyCtrlAltMCallsBackOncePerPress) {
    Presses presses;
    auto stop = registerOk(presses);
    ASSERT_TRUE(stop);

    chord({VK_CONTROL, VK_MENU, VK_SHIFT, 'M'});
    chord({VK_CONTROL, 'M'});
    chord({VK_MENU, 'M'});
    chord({VK_CONTROL, VK_MENU, 'N'});
    ctrlAltM();
    ASSERT_TRUE(presses.waitFor(1)) << "no callback for Ctrl+Alt+M";
    // The other chords came first; a callback of theirs would have arrived by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(presses.count(), 1);

    ctrlAltM();
    ASSERT_TRUE(presses.waitFor(2)) << "no callback for the second Ctrl+Alt+M";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(presses.count(), 2);
    stop();
}

TEST(HotkeyWindows, CallbacksRunOnTheirOwnThreadsWithoutHoldingUpTheNextPress) {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool release = false;
        int finished = 0;
        std::vector<std::thread::id> threads;
    };
    auto state = std::make_shared<State>();
    auto stop = RegisterClipboardHotkey(kHotkeyName, [state] {
        std::unique_lock lock(state->mu);
        state->threads.push_back(std::this_thread::get_id());
        state->cv.notify_all();
        state->cv.wait_for(lock, 2 * kCallbackBound, [&] { return state->release; });
        ++state->finished;
        state->cv.notify_all();
    });
    ASSERT_TRUE(stop.ok()) << stop.error().text();

    ctrlAltM();
    ctrlAltM();
    std::unique_lock lock(state->mu);
    EXPECT_TRUE(state->cv.wait_for(lock, kCallbackBound, [&] { return state->threads.size() == 2; }))
        << "the second press's callback did not start while the first one was still running";
    if (state->threads.size() == 2) {
        EXPECT_NE(state->threads[0], state->threads[1]);
    }
    for (const auto& id : state->threads) EXPECT_NE(id, std::this_thread::get_id());
    state->release = true;
    state->cv.notify_all();
    EXPECT_TRUE(state->cv.wait_for(lock, kCallbackBound, [&] { return state->finished == static_cast<int>(state->threads.size()); }))
        << "the released callbacks did not return";
    lock.unlock();
    stop.value()();
}

TEST(HotkeyWindows, CtrlAltShiftMBesideCtrlAltMEachStartsItsOwnAction) {
    Presses clipboard;
    Presses capture;
    auto stopClipboard = registerOk(clipboard);
    ASSERT_TRUE(stopClipboard);
    auto stopCapture = RegisterGlobalHotkey(HotkeyKeys::CtrlAltShiftM, kCaptureHotkeyName, capture.callback());
    ASSERT_TRUE(stopCapture.ok()) << stopCapture.error().text();

    // What another program sees: Ctrl+Alt+Shift+M is taken too.
    EXPECT_FALSE(RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_ALT | MOD_SHIFT, 'M'));
    auto second = RegisterGlobalHotkey(HotkeyKeys::CtrlAltShiftM, kCaptureHotkeyName, [] {});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(),
              "register hotkey Ctrl+Alt+Shift+M failed: " + systemErrorText(ERROR_HOTKEY_ALREADY_REGISTERED));

    chord({VK_CONTROL, VK_MENU, VK_SHIFT, 'M'});
    ASSERT_TRUE(capture.waitFor(1)) << "no callback for Ctrl+Alt+Shift+M";
    ctrlAltM();
    ASSERT_TRUE(clipboard.waitFor(1)) << "no callback for Ctrl+Alt+M";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(capture.count(), 1);
    EXPECT_EQ(clipboard.count(), 1);

    // Stopping one leaves the other registered and working.
    stopCapture.value()();
    chord({VK_CONTROL, VK_MENU, VK_SHIFT, 'M'});
    ctrlAltM();
    ASSERT_TRUE(clipboard.waitFor(2)) << "no callback for Ctrl+Alt+M after the capture's stop";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(capture.count(), 1) << "the stopped capture hotkey still called back";
    EXPECT_EQ(clipboard.count(), 2);
    stopClipboard();
}

TEST(HotkeyWindows, StopUnregistersAtOnce) {
    Presses first;
    auto stop = registerOk(first);
    ASSERT_TRUE(stop);
    stop();

    // Right after the stop the combination is free: for this client again, and for anyone else.
    ASSERT_TRUE(RegisterHotKey(nullptr, 7, MOD_CONTROL | MOD_ALT, 'M')) << systemErrorText(GetLastError());
    ASSERT_TRUE(UnregisterHotKey(nullptr, 7));
    Presses second;
    auto again = registerOk(second);
    ASSERT_TRUE(again);

    ctrlAltM();
    ASSERT_TRUE(second.waitFor(1)) << "no callback for the new registration";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(first.count(), 0) << "the stopped registration still called back";
    EXPECT_EQ(second.count(), 1);
    again();
}

}  // namespace
}  // namespace vellumo
