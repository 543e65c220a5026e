#pragma once
// The file descriptors this process holds, for tests that prove a failure path closes what it
// opened. Linux: read from /proc/self/fd.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace vellumo::testing {

// Descriptor number -> what it refers to ("/tmp/x", "pipe:[123]", "socket:[456]").
inline std::map<int, std::string> openDescriptors() {
    std::map<int, std::string> fds;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::stoi(entry.path().filename().string());
        std::error_code linkEc;
        fds[fd] = std::filesystem::read_symlink(entry.path(), linkEc).string();
    }
    // The listing's own descriptor was open while it was read.
    std::erase_if(fds, [](const auto& e) { return ::fcntl(e.first, F_GETFD) == -1; });
    return fds;
}

// The descriptors in `now` that `before` did not have, as one readable line.
inline std::string newDescriptors(const std::map<int, std::string>& before, const std::map<int, std::string>& now) {
    std::string out;
    for (const auto& [fd, target] : now) {
        const auto old = before.find(fd);
        if (old != before.end() && old->second == target) continue;
        out += std::to_string(fd) + " -> " + target + "; ";
    }
    return out;
}

}  // namespace vellumo::testing
