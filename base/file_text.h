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

// Replaces the file's content as a whole: the bytes go to a new file beside it, reach the disk,
// and take the old one's place by a rename, so a crash leaves the old content or the new, never
// a mix. The error names the path and the system's reason.
MaybeError writeFileAtomically(const std::string& path, std::string_view bytes);

// A new path beside `path` that no other writer of this process or another picks, for a file that
// is to take its place.
std::string scratchPathBeside(const std::string& path);

// The size of a file that can be opened for reading, with readFileBytes' errors when it cannot (a
// folder, a missing file, no right to read it); nothing is read.
Result<std::uint64_t> readableFileSize(const std::string& path);

// Removes a file, ignoring whether that worked: for clean-up paths only.
void removeFileQuietly(const std::string& path);

}  // namespace vellumo
