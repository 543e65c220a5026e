/*
 * Reads, measures, names and removes files given as UTF-8 paths. The two functions that open a
 * file keep one order: refuse a folder, clear errno, open, then put the path and the system's
 * reason into the Error. baseName and scratchPathBeside work on text alone and touch no file;
 * whoever asks for a scratch path creates the file and later renames or removes it.
 */
#include "base/file_text.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace vellumo {

// "a/b//" is cut to "a/b" and gives "b". The last character is never stripped, so "///" gives "/",
// and an empty path stays empty.
std::string baseName(std::string_view path) {
#ifdef _WIN32
    constexpr std::string_view kSeparators = "/\\";
#else
    constexpr std::string_view kSeparators = "/";
#endif
    while (path.size() > 1 && kSeparators.find(path.back()) != std::string_view::npos) path.remove_suffix(1);
    const auto cut = path.find_last_of(kSeparators);
    return std::string(cut == std::string_view::npos || path.size() == 1 ? path : path.substr(cut + 1));
}

Result<std::string> readFileBytes(const std::string& path) {
    // A folder opens on some systems and reads as nothing, which would pass for an empty file.
    std::error_code dirEc;
    if (std::filesystem::is_directory(fsPath(path), dirEc)) {
        return Error(fmt::format("read {}: {}", path, std::generic_category().message(EISDIR)));
    }
    // Opening a stream need not set errno; without the reset, an older failure's reason could be
    // reported.
    errno = 0;
    std::ifstream in(fsPath(path), std::ios::binary);
    if (!in) {
        const int err = errno ? errno : ENOENT;
        return Error(fmt::format("open {}: {}", path, std::generic_category().message(err)));
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Error(fmt::format("read {}: {}", path, std::generic_category().message(EIO)));
    return bytes;
}

std::string scratchPathBeside(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    // Drawn once per process, to tell processes apart, while the atomic counter tells calls and
    // threads apart: with seed 1f, "a.json" gives "a.json.tmp-1f-0", then "a.json.tmp-1f-1".
    static const unsigned long long seed = std::random_device{}();
    return fmt::format("{}.tmp-{:x}-{}", path, seed, counter++);
}

Result<std::uint64_t> readableFileSize(const std::string& path) {
    std::error_code dirEc;
    if (std::filesystem::is_directory(fsPath(path), dirEc)) {
        return Error(fmt::format("read {}: {}", path, std::generic_category().message(EISDIR)));
    }
    errno = 0;
    // Opened at the end, so the position tellg reports is the size.
    std::ifstream in(fsPath(path), std::ios::binary | std::ios::ate);
    if (!in) {
        const int err = errno ? errno : ENOENT;
        return Error(fmt::format("open {}: {}", path, std::generic_category().message(err)));
    }
    const auto end = in.tellg();
    if (end < 0) return Error(fmt::format("read {}: {}", path, std::generic_category().message(EIO)));
    return static_cast<std::uint64_t>(end);
}

void removeFileQuietly(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(fsPath(path), ec);
}

}  // namespace vellumo
