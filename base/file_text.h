#pragma once
// File helpers on UTF-8 paths.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs_path.h"

namespace vellumo {

// The last element of a path, trailing separators ignored ("/" and, on Windows, "\\").
std::string baseName(std::string_view path);

// The whole file; the error names the path and the system's reason. A folder is an error too.
Result<std::string> readFileBytes(const std::string& path);

// The size of a file that can be opened for reading, with readFileBytes' errors when it cannot (a
// folder, a missing file, no right to read it); nothing is read.
Result<std::uint64_t> readableFileSize(const std::string& path);

// Removes a file, ignoring whether that worked: for clean-up paths only.
void removeFileQuietly(const std::string& path);

}  // namespace vellumo
