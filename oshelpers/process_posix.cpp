#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "oshelpers/process.h"

extern char** environ;

namespace vellumo {

namespace {

constexpr int kBackgroundNice = 10;

std::string sysError(int err) { return std::strerror(err); }

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

Result<std::size_t> readFd(int fd, char* buffer, std::size_t size) {
    if (fd < 0) return std::size_t{0};
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return Error(fmt::format("read: {}", sysError(errno)));
    }
}

// The child's environment: ours, with the overrides replacing variables of the same name.
std::vector<std::string> buildEnvironment(const std::vector<std::pair<std::string, std::string>>& overrides,
                                          const std::vector<std::string>& dropPrefixes) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool dropped = false;
        for (const auto& prefix : dropPrefixes) dropped = dropped || asciiLower(name).starts_with(asciiLower(prefix));
        if (dropped) continue;
        bool replaced = false;
        for (const auto& [k, v] : overrides) replaced = replaced || name == k;
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
    return env;
}

}  // namespace

struct ChildProcess::Impl {
    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;

    std::mutex mu;
    std::condition_variable cv;
    bool waiting = false;  // one thread is blocked in waitid
    bool reaped = false;
    ExitStatus status;
};

std::string exitErrorText(const ExitStatus& status) {
    if (status.signal == 0) return fmt::format("exit status {}", status.code);
    if (status.signal == SIGKILL) return "signal: killed";
    const char* name = sigdescr_np(status.signal);
    return fmt::format("signal: {}", name ? name : std::to_string(status.signal));
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ProcessOptions& options) {
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // Close-on-exec everywhere: a process spawned concurrently by another thread must not inherit
    // these ends, or our readers would wait for it too.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return Error(fmt::format("pipe: {}", sysError(errno)));
    const bool merged = options.output == ProcessOptions::Output::Merged;
    if (!merged && ::pipe2(errPipe, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return Error(fmt::format("pipe: {}", sysError(err)));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, merged ? outPipe[1] : errPipe[1], STDERR_FILENO);
    // Descriptors the client opened without close-on-exec (sockets, files of libraries) stay ours: a
    // long-lived child holding one would keep a port or a file busy after the client lets it go.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so a kill reaches the grandchildren that may hold the pipes.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    posix_spawnattr_setsigmask(&attr, &noneBlocked);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argStore;
    argStore.reserve(options.args.size() + 1);
    argStore.push_back(options.program);
    argStore.insert(argStore.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore = buildEnvironment(options.env, options.dropInherited);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const bool search = options.program.find('/') == std::string::npos;
    const int rc = search ? ::posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data())
                          : ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(outPipe[1]);
    if (!merged) ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        if (!merged) ::close(errPipe[0]);
        return Error(fmt::format("exec {}: {}", options.program, sysError(rc)));
    }

    // Its own group, so the children it starts later inherit it too.
    if (options.background) ::setpriority(PRIO_PGRP, static_cast<id_t>(pid), kBackgroundNice);

    auto impl = std::make_unique<Impl>();
    impl->pid = pid;
    impl->outFd = outPipe[0];
    impl->errFd = merged ? -1 : errPipe[0];
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->mu);
        if (!impl_->reaped) ::kill(-impl_->pid, SIGKILL);
    }
    wait();
    closeFd(impl_->outFd);
    closeFd(impl_->errFd);
}

Result<std::size_t> ChildProcess::readOut(char* buffer, std::size_t size) { return readFd(impl_->outFd, buffer, size); }
Result<std::size_t> ChildProcess::readErr(char* buffer, std::size_t size) { return readFd(impl_->errFd, buffer, size); }

ExitStatus ChildProcess::wait() {
    std::unique_lock lock(impl_->mu);
    if (impl_->waiting) {
        impl_->cv.wait(lock, [&] { return impl_->reaped; });
    }
    if (impl_->reaped) return impl_->status;
    impl_->waiting = true;
    lock.unlock();

    // Wait without reaping: until we reap, the pid cannot be reused, so kill() stays safe.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
    }

    lock.lock();
    int ignored = 0;
    while (::waitpid(impl_->pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    impl_->status = status;
    impl_->reaped = true;
    impl_->waiting = false;
    impl_->cv.notify_all();
    return status;
}

void ChildProcess::kill() {
    std::lock_guard lock(impl_->mu);
    // After the leader is reaped its group may live on in grandchildren; the group id cannot be
    // reused while any member exists, and signalling an empty group just fails with ESRCH.
    ::kill(-impl_->pid, SIGKILL);
}

long ChildProcess::pid() const { return impl_->pid; }

void ChildProcess::setNormalPriority() {
    // Refused (EACCES) without the right to raise a priority: the tree then stays where it was.
    ::setpriority(PRIO_PGRP, static_cast<id_t>(impl_->pid), 0);
}

}  // namespace vellumo
