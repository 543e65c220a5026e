#include "oshelpers/capture.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vellumo {

namespace {

// Drains one pipe to its end; stops writing into `sink` after its first error but keeps reading,
// so the child never blocks on a full pipe before it is killed.
void drain(const std::function<Result<std::size_t>(char*, std::size_t)>& read,
           const std::function<MaybeError(std::string_view)>& sink, MaybeError& failure) {
    char buf[64 << 10];
    for (;;) {
        auto n = read(buf, sizeof buf);
        if (!n || n.value() == 0) return;
        if (!failure) failure = sink(std::string_view(buf, n.value()));
    }
}

}  // namespace

Result<CapturedRun> captureProcess(const ProcessOptions& options, const CaptureLimits& limits) {
    auto started = ChildProcess::start(options);
    if (!started) return started.error();
    ChildProcess& child = *started.value();
    CapturedRun run;

    // A watchdog kills the tree at the time limit; the readers then see their pipes end.
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::atomic<bool> timedOut{false};
    std::jthread watchdog;
    if (limits.timeout) {
        watchdog = std::jthread([&] {
            std::unique_lock lock(mu);
            if (!cv.wait_for(lock, *limits.timeout, [&] { return finished; })) {
                timedOut = true;
                child.kill();
            }
        });
    }

    MaybeError sinkFailure;
    const auto keep = [&](std::string& into, std::string_view b) -> MaybeError {
        if (into.size() + b.size() > kCapturedOutputLimit)
            return Error(fmt::format("{} printed more than {} MiB", options.program, kCapturedOutputLimit >> 20));
        into.append(b);
        return std::nullopt;
    };
    const auto outSink = limits.outputSink ? limits.outputSink
                                           : [&](std::string_view b) -> MaybeError { return keep(run.output, b); };
    MaybeError errFailure;
    std::jthread errReader;
    if (options.output == ProcessOptions::Output::Separate) {
        errReader = std::jthread([&] {
            drain([&](char* b, std::size_t n) { return child.readErr(b, n); },
                  [&](std::string_view block) -> MaybeError {
                      auto err = keep(run.errorOutput, block);
                      if (err) child.kill();
                      return err;
                  },
                  errFailure);
        });
    }
    drain([&](char* b, std::size_t n) { return child.readOut(b, n); },
          [&](std::string_view block) -> MaybeError {
              auto err = outSink(block);
              if (err) child.kill();
              return err;
          },
          sinkFailure);
    if (errReader.joinable()) errReader.join();
    run.status = child.wait();
    {
        std::lock_guard lock(mu);
        finished = true;
    }
    cv.notify_all();
    if (watchdog.joinable()) watchdog.join();

    if (timedOut) {
        // Not the kill's exit status: that would read like the program's own failure.
        return Error(fmt::format("{} killed after {:g} s without finishing", options.program,
                                 std::chrono::duration<double>(*limits.timeout).count()));
    }
    if (sinkFailure) return *sinkFailure;
    if (errFailure) return *errFailure;
    return run;
}

}  // namespace vellumo
