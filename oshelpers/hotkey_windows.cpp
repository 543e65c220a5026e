#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "oshelpers/hotkey.h"
#include "oshelpers/wide_windows.h"

namespace vellumo {

namespace {

constexpr UINT kKey = 0x4D;  // M

// Each combination under an identifier of its own: 0x5042 is Ctrl+Alt+M's.
struct Registration {
    int id;
    UINT modifiers;
};

Registration registrationOf(HotkeyKeys keys) {
    if (keys == HotkeyKeys::CtrlAltShiftM) return {0x5043, MOD_ALT | MOD_CONTROL | MOD_SHIFT};
    return {0x5042, MOD_ALT | MOD_CONTROL};
}

// A hotkey registered without a window belongs to the thread that registered it: its messages
// arrive in that thread's queue and only that thread can unregister it.
struct HotkeyThread {
    std::thread thread;
    DWORD id = 0;
    std::once_flag stopped;
    ~HotkeyThread() {
        if (thread.joinable()) thread.detach();
    }
};

void runHotkeyThread(Registration reg, const std::string& name, const std::function<void()>& onPress, HotkeyThread& self,
                     std::promise<MaybeError>& registered) {
    // Makes the thread's message queue now, so a stop posted right after registration is kept.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    self.id = GetCurrentThreadId();
    if (!RegisterHotKey(nullptr, reg.id, reg.modifiers, kKey)) {
        const DWORD err = GetLastError();
        registered.set_value(Error(fmt::format("register hotkey {} failed: {}", name, systemErrorText(err))));
        return;
    }
    registered.set_value(std::nullopt);
    // 0 is the stop's WM_QUIT, -1 a failure; either ends the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message != WM_HOTKEY || msg.wParam != static_cast<WPARAM>(reg.id)) continue;
        try {
            std::thread(onPress).detach();
        } catch (const std::system_error&) {
            // No thread to be had: this press is lost, the next one may do better.
        }
    }
    UnregisterHotKey(nullptr, reg.id);
}

}  // namespace

Result<std::function<void()>> RegisterGlobalHotkey(HotkeyKeys keys, std::string_view name,
                                                   std::function<void()> onPress) {
    const Registration reg = registrationOf(keys);
    auto self = std::make_shared<HotkeyThread>();
    std::promise<MaybeError> registered;
    std::future<MaybeError> result = registered.get_future();
    try {
        // The thread keeps `self` alive for as long as it runs, stopped or not.
        self->thread = std::thread([self, reg, name = std::string(name), onPress = std::move(onPress),
                                    registered = std::move(registered)]() mutable {
            runHotkeyThread(reg, name, onPress, *self, registered);
        });
    } catch (const std::system_error& e) {
        return Error(fmt::format("register hotkey {} failed: {}", name, e.what()));
    }
    if (MaybeError err = result.get()) {
        self->thread.join();
        return *err;
    }
    const DWORD id = self->id;
    return std::function<void()>([self, id] {
        std::call_once(self->stopped, [&] {
            // Wakes the thread at once; it unregisters before it ends, so after the join the
            // combination is free again. A thread already gone (a failed GetMessageW) has nothing
            // left to do; any other failure to post is not waited for.
            if (PostThreadMessageW(id, WM_QUIT, 0, 0) || GetLastError() == ERROR_INVALID_THREAD_ID) {
                if (self->thread.joinable() && self->thread.get_id() != std::this_thread::get_id()) self->thread.join();
            }
        });
    });
}

}  // namespace vellumo
