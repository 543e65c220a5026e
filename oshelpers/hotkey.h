#pragma once
// The global hotkey Ctrl+Alt+M. Windows: RegisterHotKey on a thread of its own (hotkey_windows.cpp).
// Linux: XGrabKey on the root window with its own Display connection (hotkey_x11.cpp).

#include <functional>
#include <string_view>

#include "base/error.h"

namespace vellumo {

inline constexpr std::string_view kHotkeyName = "Ctrl+Alt+M";

// Registers the hotkey; `onPress` runs on a new background task for every press (and repeat).
// On failure: "register hotkey <name> failed: <reason>". The returned stop function unregisters
// at once (it wakes the hotkey thread) and must be called at most once.
Result<std::function<void()>> RegisterClipboardHotkey(std::string_view name, std::function<void()> onPress);

}  // namespace vellumo
