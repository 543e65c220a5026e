#pragma once
// The global hotkeys: Ctrl+Alt+M (the clipboard's image) and Ctrl+Alt+Shift+M (a screen region).
// Windows: RegisterHotKey on a thread of its own (hotkey_windows.cpp). Linux: XGrabKey on the
// root window with its own Display connection (hotkey_x11.cpp).

#include <functional>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vellumo {

inline constexpr std::string_view kHotkeyName = "Ctrl+Alt+M";
inline constexpr std::string_view kCaptureHotkeyName = "Ctrl+Alt+Shift+M";

// The fixed combinations; each is registered on its own and only ever matches itself exactly.
enum class HotkeyKeys {
    CtrlAltM,
    CtrlAltShiftM,
};

// Registers the combination; `onPress` runs on a new background task for every press (and
// repeat). On failure: "register hotkey <name> failed: <reason>"; the name is used only there. The
// returned stop function unregisters at once (it wakes the hotkey thread) and must be called at
// most once.
Result<std::function<void()>> RegisterGlobalHotkey(HotkeyKeys keys, std::string_view name,
                                                   std::function<void()> onPress);

inline Result<std::function<void()>> RegisterClipboardHotkey(std::string_view name, std::function<void()> onPress) {
    return RegisterGlobalHotkey(HotkeyKeys::CtrlAltM, name, std::move(onPress));
}

}  // namespace vellumo
