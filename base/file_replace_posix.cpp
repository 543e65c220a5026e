// Replacing a file's content atomically on POSIX: a new file beside it, fsync, rename.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/file_text.h"

namespace vellumo {

namespace {

std::string systemReason(int err) { return std::generic_category().message(err); }

}  // namespace

// The target stays as it was until the rename: any earlier failure returns with the scratch file
// removed.
MaybeError writeFileAtomically(const std::string& path, std::string_view bytes) {
    const std::string scratch = scratchPathBeside(path);
    // O_EXCL makes the open fail if the name is already taken, so another writer's file is never
    // written over.
    const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Error(fmt::format("create {}: {}", scratch, systemReason(errno)));
    const auto fail = [&](std::string_view what) {
        // Saved first, since close and the removal may overwrite errno.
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
        // A write may take less than it was given: of 10 bytes, a first write of 4 leaves 6 for
        // the next round.
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("sync");
    // Not through fail(), which would close the descriptor a second time, when its number may
    // already belong to another thread's file.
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
    return {};
}

}  // namespace vellumo
