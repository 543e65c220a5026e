#pragma once
// One started recognition service process: its two output readers, the collector of its output and
// the notice of its end.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/log_func.h"
#include "oshelpers/command_runner.h"
#include "oshelpers/process.h"

namespace vellumo {

// A service can run for days: its collector keeps only the newest lines, and no more bytes than
// the command runner keeps of an output's end.
inline constexpr std::size_t kServiceOutputLines = 2000;
inline constexpr std::size_t kServiceOutputBytes = kKeptOutputTail;

// Copies one output stream line by line into the collector (when given) and the log.
void drainPipe(std::string_view scope, const std::function<Result<std::size_t>(char*, std::size_t)>& read,
               LiveLogBuffer* collector, const LogFunc& logf);

class ServiceProcess {
public:
    static Result<std::shared_ptr<ServiceProcess>> start(const ProcessOptions& options, std::string scope,
                                                         LogFunc logf);

    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    // Kills the process tree if it still runs and waits for the readers and the waiter.
    ~ServiceProcess();

    // The whole tree, at once, without waiting for its end.
    void kill();
    // The exit result once the process has ended and both streams are drained; empty before.
    std::optional<MaybeError> exited() const;
    // Blocks until exited() has a value.
    MaybeError waitExit() const;
    std::string output() const { return output_.text(); }
    long pid() const { return child_->pid(); }
    void setNormalPriority() { child_->setNormalPriority(); }
    // Whether what answers on 127.0.0.1:port is this process (or one it started) and nothing else.
    bool ownsListener(int64_t port) const;

private:
    ServiceProcess(std::unique_ptr<ChildProcess> child, std::string scope, LogFunc logf);
    void waitForEnd();

    std::unique_ptr<ChildProcess> child_;
    std::string scope_;
    LogFunc logf_;
    LiveLogBuffer output_{kServiceOutputLines, kServiceOutputBytes};

    mutable std::mutex mu_;
    mutable std::condition_variable ended_;
    std::optional<MaybeError> exit_;

    std::thread outReader_;
    std::thread errReader_;
    std::thread waiter_;
};

}  // namespace vellumo
