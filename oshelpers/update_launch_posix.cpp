// The update installer on Linux: a .run file in the temporary folder, started by a small sh script
// in a session of its own, so it outlives the client it replaces.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>

#include "base/fs_path.h"
#include "oshelpers/update_launch.h"

extern char** environ;

namespace vellumo {

const std::string_view kUpdateInstallerName = "vellumo-client-x86_64-installer.run";
const std::string_view kUpdateScriptName = "run_vellumo_installer.sh";
const std::string_view kUpdatePlatform = "linux-x86_64";

long currentProcessId() { return static_cast<long>(::getpid()); }

namespace {

// A path as one single-quoted sh word: nothing in it is expanded.
std::string shQuote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

}  // namespace

Result<std::string> createUpdateInstallerFile(const std::string& dir) {
    if (sodium_init() < 0) return Error("libsodium 初始化失败");
    for (int tries = 0; tries < 100; ++tries) {
        const std::string path =
            utf8Path(fsPath(dir) / fmt::format("vellumo-update-{}.run", randombytes_uniform(1000000000u)));
        // Created here, never found: a file someone left under this name is not reused.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) return Error(fmt::format("create {}: {}", path, std::strerror(errno)));
    }
    return Error(fmt::format("create vellumo-update-*.run in {}: no free name", dir));
}

MaybeError checkProgramsCanRunIn(const std::string& dir) {
    struct statvfs fs {};
    if (::statvfs(dir.c_str(), &fs) != 0) return Error(fmt::format("statvfs {}: {}", dir, std::strerror(errno)));
    if (fs.f_flag & ST_NOEXEC)
        return Error(fmt::format("更新文件夹所在的文件系统不允许运行程序（noexec）：{}，无法自动更新，请手动下载安装", dir));
    return std::nullopt;
}

// The installer is not named: it is run from descriptor 3, the file the client checked.
std::string updateScriptText(std::string_view, std::string_view scriptPath, long clientPid) {
    // A client that has ended but is not yet reaped still answers kill -0: its state Z ends the wait.
    return fmt::format(
        "#!/bin/sh\n"
        "n=0\n"
        "while [ $n -lt {0} ] && kill -0 {1} 2>/dev/null && ! /bin/grep -qs '^State:[[:space:]]*Z' /proc/{1}/status; do\n"
        "  /bin/sleep 0.2; n=$((n+1))\n"
        "done\n"
        "/dev/fd/3 --silent\n"
        "/bin/rm -f -- {2}\n",
        kUpdateWaitSeconds * 5, clientPid, shQuote(scriptPath));
}

Result<std::string> writeUpdateScript(const std::string& dir, std::string_view installerPath, long clientPid) {
    const std::string path = utf8Path(fsPath(dir) / kUpdateScriptName);
    std::error_code ec;
    std::filesystem::remove(fsPath(path), ec);  // replaced, not appended to or followed as a link
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0) return Error(fmt::format("create {}: {}", path, std::strerror(errno)));
    const std::string text = updateScriptText(installerPath, path, clientPid);
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int closed = ::close(fd);
    if (n != static_cast<ssize_t>(text.size()) || closed != 0) {
        return Error(fmt::format("write {}: {}", path, std::strerror(errno)));
    }
    return path;
}

MaybeError startUpdateScript(const std::string& scriptPath, const HeldFile& installer) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The checked installer, open, as descriptor 3 (dup2 clears close-on-exec); nothing else.
    const int held = static_cast<int>(installer.nativeHandle());
    if (held == 3) {
        posix_spawn_file_actions_adddup2(&actions, held, 4);
        posix_spawn_file_actions_adddup2(&actions, 4, 3);
    } else {
        posix_spawn_file_actions_adddup2(&actions, held, 3);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own: the client's end, its terminal or its process group take it nowhere.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const char* argv[] = {"/bin/sh", scriptPath.c_str(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Error(fmt::format("start /bin/sh {}: {}", scriptPath, std::strerror(rc)));
    // Not waited for; a thread reaps it so no zombie stays while the client still runs.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return std::nullopt;
}

}  // namespace vellumo
