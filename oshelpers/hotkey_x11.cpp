// The global hotkeys on X11: a passive grab on the root window, on a thread with its own connection. XCB
// rather than Xlib: a refused grab comes back on its own request, with no process-wide error
// handler to fight the desktop shell over.

#include <fcntl.h>
#include <cerrno>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <cstdlib>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "oshelpers/hotkey.h"

namespace vellumo {

namespace {

constexpr xcb_keysym_t kKeysymLowerM = 0x6d;
constexpr xcb_keysym_t kKeysymUpperM = 0x4d;
constexpr uint16_t kCtrlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
// CapsLock and NumLock must not stop the combination from working.
constexpr uint16_t kIgnoredVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

std::string xErrorName(uint8_t code) {
    switch (code) {
        case XCB_ACCESS: return "BadAccess (the key combination is already grabbed by another client)";
        case XCB_VALUE: return "BadValue";
        case XCB_WINDOW: return "BadWindow";
        default: return fmt::format("X error {}", code);
    }
}

xcb_keycode_t keycodeFor(xcb_connection_t* c, const xcb_setup_t* setup) {
    const xcb_keycode_t first = setup->min_keycode;
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* reply = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr);
    if (!reply) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int per = reply->keysyms_per_keycode;
    xcb_keycode_t found = 0;
    for (int k = 0; k < count && !found; ++k) {
        for (int i = 0; i < per; ++i) {
            const xcb_keysym_t s = syms[k * per + i];
            if (s == kKeysymLowerM || s == kKeysymUpperM) {
                found = static_cast<xcb_keycode_t>(first + k);
                break;
            }
        }
    }
    std::free(reply);
    return found;
}

struct Connection {
    xcb_connection_t* c = nullptr;
    ~Connection() {
        if (c) xcb_disconnect(c);
    }
};

struct WakePipe {
    int fds[2] = {-1, -1};
    ~WakePipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

// A passive grab matches its modifiers exactly, so Ctrl+Alt+M and Ctrl+Alt+Shift+M never answer
// each other's presses.
uint16_t modifiersOf(HotkeyKeys keys) {
    return keys == HotkeyKeys::CtrlAltShiftM ? static_cast<uint16_t>(kCtrlAlt | XCB_MOD_MASK_SHIFT) : kCtrlAlt;
}

void ungrab(xcb_connection_t* c, xcb_window_t root, xcb_keycode_t key, uint16_t mods) {
    for (uint16_t v : kIgnoredVariants) xcb_ungrab_key(c, key, root, mods | v);
}

// Grabs every variant; on a refusal the ones already made are released.
std::string grab(xcb_connection_t* c, xcb_window_t root, xcb_keycode_t key, uint16_t mods) {
    for (std::size_t i = 0; i < std::size(kIgnoredVariants); ++i) {
        auto cookie = xcb_grab_key_checked(c, 1, root, mods | kIgnoredVariants[i], key, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t* err = xcb_request_check(c, cookie)) {
            const std::string reason = xErrorName(err->error_code);
            std::free(err);
            for (std::size_t j = 0; j < i; ++j) xcb_ungrab_key(c, key, root, mods | kIgnoredVariants[j]);
            xcb_flush(c);
            return reason;
        }
    }
    return {};
}

}  // namespace

Result<std::function<void()>> RegisterGlobalHotkey(HotkeyKeys keys, std::string_view name,
                                                   std::function<void()> onPress) {
    const auto failed = [&](std::string_view reason) {
        return Error(fmt::format("register hotkey {} failed: {}", name, reason));
    };
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        return failed(wayland && *wayland ? "no X display: a Wayland session offers no global hotkeys to applications"
                                          : "no X display (DISPLAY is not set)");
    }

    auto conn = std::make_shared<Connection>();
    int screenNumber = 0;
    conn->c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(conn->c)) return failed(fmt::format("cannot open display {}", display));
    const xcb_setup_t* setup = xcb_get_setup(conn->c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return failed("no such screen");
    const xcb_window_t root = it.data->root;
    const xcb_keycode_t key = keycodeFor(conn->c, setup);
    if (!key) return failed("the keyboard has no M key");
    const uint16_t mods = modifiersOf(keys);
    if (std::string reason = grab(conn->c, root, key, mods); !reason.empty()) return failed(reason);

    auto wake = std::make_shared<WakePipe>();
    if (::pipe2(wake->fds, O_CLOEXEC) != 0) {
        ungrab(conn->c, root, key, mods);
        return failed("pipe: cannot create the stop signal");
    }

    auto ended = std::make_shared<std::promise<void>>();
    std::shared_future<void> endedFuture = ended->get_future().share();
    std::thread([conn, wake, key, mods, root, ended, onPress = std::move(onPress)] {
        struct Done {
            std::promise<void>& p;
            ~Done() { p.set_value(); }
        } done{*ended};
        xcb_connection_t* c = conn->c;
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake->fds[0], POLLIN, 0}};
        for (;;) {
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
                if ((ev->response_type & 0x7f) == XCB_KEY_PRESS) {
                    const auto* press = reinterpret_cast<xcb_key_press_event_t*>(ev);
                    if (press->detail == key) std::thread(onPress).detach();
                }
                std::free(ev);
            }
            if (xcb_connection_has_error(c)) return;  // the display went away: nothing more to hear
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) break;
        }
        ungrab(c, root, key, mods);
        // A round trip, so the ungrab has reached the server before the thread says it is done.
        xcb_get_input_focus_reply_t* sync = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        std::free(sync);
    }).detach();

    return std::function<void()>([wake, endedFuture] {
        const char byte = 1;
        // Wakes the hotkey thread, which ungrabs at once; a short wait so that a registration right
        // after the stop finds the combination free. Bounded: a hung display must not hold up a quit.
        [[maybe_unused]] auto n = ::write(wake->fds[1], &byte, 1);
        endedFuture.wait_for(std::chrono::seconds(2));
    });
}

}  // namespace vellumo
