/*
 * Opens a regular file once and then works through that one descriptor: fstat gives its type and
 * size, pread its content, and a /proc name lets a child reach it. The descriptor has a single
 * owner, and a handle of -1 marks an object with nothing to close. privateDataDir stands apart
 * from the class and makes or checks a folder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "oshelpers/app_paths.h"
#include "oshelpers/held_file.h"

namespace vellumo {

namespace {
Error sysError(std::string_view op, const std::string& path) {
    // Reads errno, so call it straight after the failing call, before another can overwrite it.
    return Error(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}
}  // namespace

Result<HeldFile> HeldFile::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return sysError("open", path);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error(fmt::format("open {}: not a regular file", path));
    }
    HeldFile f;
    f.path_ = path;
    f.handle_ = fd;
    return f;
}

HeldFile::HeldFile(HeldFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    // Without this both objects would close the same descriptor.
    other.handle_ = -1;
}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

HeldFile::~HeldFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

MaybeError HeldFile::readAll(const std::function<void(std::string_view)>& sink) {
    const int fd = static_cast<int>(handle_);
    char buf[1 << 16];
    for (off_t at = 0;;) {
        // The explicit offset leaves the descriptor's own position alone, so every call starts at
        // byte 0. A 150000-byte file can arrive as 65536, 65536 and 18928 bytes; the next read
        // returns 0 and ends the loop.
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("read", path_);
        }
        if (n == 0) return std::nullopt;
        sink(std::string_view(buf, static_cast<std::size_t>(n)));
        at += n;
    }
}

std::int64_t HeldFile::size() const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return -1;
    return st.st_size;
}

// Uses our pid because /proc/self in the child would mean the child's own descriptors.
std::string HeldFile::pathForChild() const { return fmt::format("/proc/{}/fd/{}", ::getpid(), handle_); }

Result<std::string> privateDataDir(std::string_view name) {
    const std::string dir = (std::filesystem::path(appDataDir()) / std::string(name)).string();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", dir);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails the folder test below.
    if (::lstat(dir.c_str(), &st) != 0) return sysError("stat", dir);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return Error(fmt::format("mkdir {}: exists and is not a folder of this user", dir));
    }
    // An existing folder may be wider, say 0755, and is narrowed to 0700.
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return sysError("chmod", dir);
    return dir;
}

}  // namespace vellumo
