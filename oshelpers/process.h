#pragma once
// Starting a hidden child process with piped output, waiting for it, and killing it together with
// everything it started. process_posix.cpp and process_windows.cpp implement this one interface.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vellumo {

struct ProcessOptions {
    std::string program;
    std::vector<std::string> args;
    std::string workDir;  // empty: the caller's current folder
    // Set on top of the inherited environment, replacing inherited variables of the same name.
    std::vector<std::pair<std::string, std::string>> env;
    // Separate: stdout and stderr each get a pipe. Merged: both go into the stdout pipe.
    enum class Output { Separate, Merged } output = Output::Separate;
    // Inherited variables whose names start with one of these (letter case ignored) are not passed
    // on; `env` is applied after.
    std::vector<std::string> dropInherited{};
    // Started at a lower scheduling priority (nice 10 / below normal), for work nobody waits on yet;
    // ChildProcess::setNormalPriority() takes it back where the system lets it.
    bool background = false;
};

struct ExitStatus {
    int code = 0;    // the exit code when the process exited by itself
    int signal = 0;  // POSIX only: the signal that ended it, 0 when it exited
    bool success() const { return code == 0 && signal == 0; }
};

// Whether a start failed already at making its pipes ("pipe: <reason>"), before any program ran.
inline bool isPipeError(const Error& e) { return e.text().starts_with("pipe: "); }

// "exit status 2", or "signal: killed" for a process ended by SIGKILL.
std::string exitErrorText(const ExitStatus& status);

class ChildProcess {
public:
    // Starts the process hidden (no console window on Windows), standard input from the null
    // device, in a process group (POSIX) or Job Object (Windows) of its own so kill() takes the
    // whole tree. The error text names the program and the system's reason.
    static Result<std::unique_ptr<ChildProcess>> start(const ProcessOptions& options);

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills the tree if it is still running, reaps the process and closes the pipes.
    ~ChildProcess();

    // Blocking reads from the stdout / stderr pipe: the number of bytes read, 0 at end of stream.
    // Use one thread per stream. With Output::Merged, readErr() is at end of stream at once.
    Result<std::size_t> readOut(char* buffer, std::size_t size);
    Result<std::size_t> readErr(char* buffer, std::size_t size);

    // Blocks until the process has ended and returns how. Safe to call from several threads and
    // more than once; later calls return the same status.
    ExitStatus wait();

    // Ends the process and all its descendants at once (SIGKILL to the group, TerminateJobObject).
    // Thread-safe and idempotent; may run while another thread is inside wait() or a read.
    void kill();

    long pid() const;

    // Back to the normal priority after a background start. Windows allows it; Linux allows an
    // unprivileged process only to lower a priority, so there the tree keeps its nice value.
    void setNormalPriority();

#ifdef _WIN32
    // Whether the process `pid` is this child or runs inside its Job Object (what it started).
    bool jobContains(unsigned long pid) const;
#endif

    struct Impl;

private:
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellumo
