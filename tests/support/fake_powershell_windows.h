#pragma once
// What the clipboard tests and tests/support/fake_powershell_windows.cpp agree on.

#include <string_view>

namespace vellumo::testing {

// The bytes the fake saves as the clipboard's image.
inline constexpr std::string_view kFakePng = "\x89PNG\r\n\x1a\nfake clipboard image";

// The clipboard state the fake acts out: "image", "none", "broken" or "hang".
inline constexpr const char* kFakeClipboardVar = "VELLUMO_FAKE_CLIPBOARD";
// A file the fake writes its arguments (hex of UTF-8, one a line) and its standard input's kind to.
inline constexpr const char* kFakePowershellRecordVar = "VELLUMO_FAKE_POWERSHELL_RECORD";

// The fake's folder (holding powershell.exe), beside the test programs.
inline constexpr std::string_view kFakePowershellFolder = "fake_powershell";

}  // namespace vellumo::testing
