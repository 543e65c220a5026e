#pragma once
// The system clipboard's image. Windows goes through powershell.exe (clipboard_windows.cpp); Linux
// through xclip on X11 or wl-paste on Wayland (clipboard_linux.cpp). Nothing here logs.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vellumo {

// Whether the clipboard currently holds an image. Starts one short helper process.
Result<bool> ClipboardContainsImage();

// Saves the clipboard's image as "clipboard_<nanoseconds>.png" in the app-data "clipboard" folder
// and returns its path. The file is created exclusively: a name already taken (two saves in one
// clock tick) moves on to the next number instead of overwriting. An image larger than
// kMaxClipboardImageBytes is refused and its file removed. Without an image: an error
// "exit status 1\n<output holding 'Clipboard does not contain an image.'>".
Result<std::string> SaveClipboardImageToTemp();

// The clipboard folder inside the app-data folder, created with its parents, private to the user.
Result<std::string> clipboardDir();

// The images the client saves in the clipboard folder are "<stem>_<digits>.png" with one of these
// stems: the clipboard's image, and a region of the screen.
inline constexpr std::string_view kClipboardImageStem = "clipboard";
inline constexpr std::string_view kCaptureImageStem = "capture";
// Whether a file name (no folder) is one the client gives the images it saves.
bool isClientImageName(std::string_view name);

// Creates a new empty file "<stem>_<nanos>.png" in `dir`, exclusively and private to the user;
// `nanos` is the first number tried. Returns its path.
Result<std::string> createClipboardFile(const std::string& dir, long long nanos,
                                        std::string_view stem = kClipboardImageStem);

// Writes PNG bytes that came from elsewhere (a screen capture) as a new "<stem>_<nanoseconds>.png"
// in the clipboard folder, beside the clipboard's images; a file that could not be written whole
// is removed. Returns its path.
Result<std::string> savePngInClipboardDir(std::string_view stem, const std::string& png);

// Windows PowerShell pieces, pure so they are tested on every platform.
// The path inside a single-quoted PowerShell string: ' and the four Unicode single quotes
// PowerShell also takes for quotes (U+2018, U+2019, U+201A, U+201B) are doubled.
std::string powershellSingleQuoted(std::string_view utf8Path);
// The save script with the quoted path in place of %s.
std::string clipboardSaveScript(std::string_view utf8Path);
inline constexpr std::string_view kClipboardTestScript =
    "Add-Type -AssemblyName System.Windows.Forms; if ([Windows.Forms.Clipboard]::ContainsImage()) { 'true' } "
    "else { 'false' }";
inline constexpr std::string_view kNoImageMessage = "Clipboard does not contain an image.";

// The largest clipboard image taken: a screenshot of several 8K screens stays below it, and the
// client's memory stays bounded (the page gets the image once more as a data URL).
inline constexpr std::uint64_t kMaxClipboardImageBytes = 64ull << 20;
// The error for an image past that bound.
std::string clipboardImageTooLargeText();

}  // namespace vellumo
