#include "base/file_text.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <iterator>
#include <random>
#include <system_error>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vellumo {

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

namespace {

std::string systemReason(int err) { return std::generic_category().message(err); }

// A name beside the target that no other writer picks: the process's random draw and a counter.
std::string scratchName(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    static const unsigned long long seed = std::random_device{}();
    return fmt::format("{}.tmp-{:x}-{}", path, seed, counter++);
}

}  // namespace

MaybeError writeFileAtomically(const std::string& path, std::string_view bytes) {
    const std::string scratch = scratchName(path);
#ifdef _WIN32
    {
        std::ofstream out(fsPath(scratch), std::ios::binary | std::ios::trunc);
        if (!out) return Error(fmt::format("create {}: {}", scratch, systemReason(errno ? errno : EACCES)));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            out.close();
            removeFileQuietly(scratch);
            return Error(fmt::format("write {}: {}", scratch, systemReason(EIO)));
        }
    }
    // MoveFileEx replaces an existing target; a plain rename would refuse it.
    if (!MoveFileExW(fsPath(scratch).c_str(), fsPath(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = GetLastError();
        removeFileQuietly(scratch);
        return Error(fmt::format("replace {}: Windows error {}", path, code));
    }
#else
    const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Error(fmt::format("create {}: {}", scratch, systemReason(errno)));
    const auto fail = [&](std::string_view what) {
        const int err = errno;
        ::close(fd);
        removeFileQuietly(scratch);
        return Error(fmt::format("{} {}: {}", what, scratch, systemReason(err)));
    };
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("sync");
    if (::close(fd) != 0) {
        const int err = errno;
        removeFileQuietly(scratch);
        return Error(fmt::format("close {}: {}", scratch, systemReason(err)));
    }
    if (::rename(scratch.c_str(), path.c_str()) != 0) {
        const int err = errno;
        removeFileQuietly(scratch);
        return Error(fmt::format("replace {}: {}", path, systemReason(err)));
    }
#endif
    return {};
}

void removeFileQuietly(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(fsPath(path), ec);
}

}  // namespace vellumo
