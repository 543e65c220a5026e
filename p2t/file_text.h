#pragma once
// Paths are UTF-8 text throughout the client; these convert at the file-system boundary, where
// Windows would otherwise read a narrow string in the ANSI code page.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vellumo {

std::filesystem::path fsPath(std::string_view utf8);
std::string utf8Path(const std::filesystem::path& path);

// The last element of a path, trailing separators ignored ("/" and, on Windows, "\\").
std::string baseName(std::string_view path);

// The whole file; the error names the path and the system's reason.
Result<std::string> readFileBytes(const std::string& path);

}  // namespace vellumo
