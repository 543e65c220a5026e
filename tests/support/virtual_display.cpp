/*
 * Starts a private Xvfb server for the lifetime of an object and runs X tools against it. The
 * constructor launches the server, waits for its display number on a pipe and only then points
 * DISPLAY at it; a failure on the way leaves a text in problem_ and the environment as it was.
 * Tools find the server through the environment they inherit, so run and spawn belong after a
 * constructor that succeeded. The destructor kills the lasting tools before the server they talk
 * to.
 */
#include "support/virtual_display.h"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace vellumo::testing {

namespace {

// Returns the process id, or -1 when the start failed. args[0] is looked up in PATH, so argv must
// name at least the program.
long spawnQuiet(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waiting after the kill reaps the child, so no zombie stays behind. Ids of 0 and below must not
// reach kill, which takes them for process groups; server_ is still -1 when Xvfb never started.
void stop(long pid) {
    if (pid <= 0) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

}  // namespace

VirtualDisplay::VirtualDisplay(const std::string& screen) {
    // Xvfb picks a free display number itself and tells it on a pipe: parallel test programs
    // never end up sharing one.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        problem_ = "pipe for Xvfb's display number";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The copy on descriptor 3 loses the close-on-exec flag, so it is the pipe end Xvfb inherits.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // -noreset: the server would otherwise reset when its last client leaves, refusing the next.
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", screen.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        problem_ = "Xvfb could not be started (is the xvfb package installed?)";
        return;
    }
    // Kept before the wait, so the destructor also stops a server that never reports.
    server_ = pid;
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The number may come in pieces, so only the newline ends it; the time left is worked out anew
    // each round, which bounds the whole wait.
    while (number.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[16];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        // 0 is end of file: Xvfb ended without a full line. It shows up only because the parent
        // closed its own write end above.
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        problem_ = "Xvfb did not report its display number within 20 s";
        return;
    }
    // "99\n" gives ":99".
    name_ = ":" + number.substr(0, number.find('\n'));
    display_.emplace("DISPLAY", name_);
    wayland_.emplace("WAYLAND_DISPLAY", std::nullopt);
}

VirtualDisplay::~VirtualDisplay() {
    for (long pid : helpers_) stop(pid);
    stop(server_);
}

int VirtualDisplay::run(const std::vector<std::string>& argv, int timeoutSeconds) const {
    const long pid = spawnQuiet(argv);
    if (pid < 0) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == pid) {
            // A tool ended by a signal has no exit code and counts as -1, like one that ran out of
            // time.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop(pid);
    return -1;
}

bool VirtualDisplay::spawn(const std::vector<std::string>& argv) {
    const long pid = spawnQuiet(argv);
    if (pid > 0) helpers_.push_back(pid);
    return pid > 0;
}

}  // namespace vellumo::testing
