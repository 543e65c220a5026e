#include "support/virtual_display.h"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

namespace vellumo::testing {

namespace {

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

void stop(long pid) {
    if (pid <= 0) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
    // A display number of our own: parallel test programs each get theirs.
    for (int n = 200 + static_cast<int>(::getpid() % 400); n < 1000; n += 7) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        if (std::filesystem::exists(socket) || std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
        name_ = ":" + std::to_string(n);
        server_ = spawnQuiet({"Xvfb", name_, "-nolisten", "tcp", "-screen", "0", "640x480x24"});
        if (server_ < 0) {
            problem_ = "Xvfb could not be started (is the xvfb package installed?)";
            return;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (std::filesystem::exists(socket)) {
                display_.emplace("DISPLAY", name_);
                wayland_.emplace("WAYLAND_DISPLAY", std::nullopt);
                return;
            }
            int status = 0;
            if (::waitpid(static_cast<pid_t>(server_), &status, WNOHANG) == server_) {
                server_ = -1;
                break;  // lost a race for this number: try the next
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (server_ > 0) {
            stop(server_);
            server_ = -1;
            problem_ = "Xvfb " + name_ + " did not open its socket within 20 s";
            return;
        }
    }
    if (problem_.empty()) problem_ = "no free X display number";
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
