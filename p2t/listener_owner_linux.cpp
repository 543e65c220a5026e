// Linux: the listening sockets come from /proc/net/tcp and tcp6 (inode per socket); the owner's
// process tree is found through the parent ids in /proc/<pid>/stat, and its sockets through the
// links in /proc/<pid>/fd.

#include "p2t/listener_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellumo {

namespace {

// The whole of a small /proc file through the system's calls (the C++ streams may throw when the
// process goes away while it is read).
std::string readProcFile(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[16 << 10];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

std::vector<long> numericEntries(const char* dir) {
    std::vector<long> out;
    DIR* d = ::opendir(dir);
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        long v = 0;
        const std::string_view name(e->d_name);
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
        if (ec == std::errc() && end == name.data() + name.size()) out.push_back(v);
    }
    ::closedir(d);
    return out;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Addresses as the kernel prints them: the address words in host order, then the port in hex.
bool reachableFromLoopback(std::string_view address, bool v6) {
    if (!v6) return address == "0100007F" || address == "00000000";
    return address == "00000000000000000000000000000000" ||  // :: (dual stack)
           address == "0000000000000000FFFF00000100007F" ||  // ::ffff:127.0.0.1
           address == "0000000000000000FFFF000000000000";    // ::ffff:0.0.0.0
}

// Inodes of the sockets listening where a connection to 127.0.0.1:port may land.
std::set<unsigned long> listenerInodes(int port) {
    std::set<unsigned long> inodes;
    for (const bool v6 : {false, true}) {
        const std::string table = readProcFile(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        std::size_t at = table.find('\n');  // the header line
        while (at != std::string::npos && at + 1 < table.size()) {
            const std::size_t end = table.find('\n', at + 1);
            const std::string_view line(table.data() + at + 1, (end == std::string::npos ? table.size() : end) - at - 1);
            at = end;
            const auto f = fields(line);
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            if (f.size() < 10 || f[3] != "0A") continue;
            const std::size_t colon = f[1].find(':');
            if (colon == std::string_view::npos) continue;
            unsigned p = 0;
            std::from_chars(f[1].data() + colon + 1, f[1].data() + f[1].size(), p, 16);
            if (static_cast<int>(p) != port || !reachableFromLoopback(f[1].substr(0, colon), v6)) continue;
            unsigned long inode = 0;
            std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
            if (inode != 0) inodes.insert(inode);
        }
    }
    return inodes;
}

// The parent id from /proc/<pid>/stat: the fourth field, after the command name in parentheses.
long parentOf(long pid) {
    const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    const auto f = fields(std::string_view(stat).substr(close + 1));
    long ppid = -1;
    if (f.size() >= 2) std::from_chars(f[1].data(), f[1].data() + f[1].size(), ppid);
    return ppid;
}

// The owner and every process below it.
std::set<long> processTree(long root) {
    std::map<long, std::vector<long>> children;
    for (long pid : numericEntries("/proc")) children[parentOf(pid)].push_back(pid);
    std::set<long> tree{root};
    std::vector<long> todo{root};
    while (!todo.empty()) {
        const long pid = todo.back();
        todo.pop_back();
        for (long child : children[pid])
            if (tree.insert(child).second) todo.push_back(child);
    }
    return tree;
}

std::set<unsigned long> socketInodesOf(long pid) {
    std::set<unsigned long> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (long fd : numericEntries(dir.c_str())) {
        char target[64];
        const ssize_t n = ::readlink((dir + "/" + std::to_string(fd)).c_str(), target, sizeof target);
        if (n <= 0) continue;
        const std::string_view link(target, static_cast<std::size_t>(n));
        constexpr std::string_view prefix = "socket:[";
        if (!link.starts_with(prefix) || !link.ends_with("]")) continue;
        unsigned long inode = 0;
        std::from_chars(link.data() + prefix.size(), link.data() + link.size() - 1, inode);
        inodes.insert(inode);
    }
    return inodes;
}

}  // namespace

bool loopbackListenerOwnedBy(const ChildProcess& owner, int port) {
    std::set<unsigned long> unclaimed = listenerInodes(port);
    if (unclaimed.empty()) return false;
    for (long pid : processTree(owner.pid())) {
        for (unsigned long inode : socketInodesOf(pid)) unclaimed.erase(inode);
        if (unclaimed.empty()) return true;
    }
    return false;
}

}  // namespace vellumo
