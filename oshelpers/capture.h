#pragma once
// Running a short helper program to its end and collecting what it printed: readiness checks and
// clipboard tools. Not logged; installing and converting commands go through the command runner.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "oshelpers/process.h"

namespace vellumo {

struct CapturedRun {
    ExitStatus status;
    std::string output;       // standard output (both streams with Output::Merged)
    std::string errorOutput;  // standard error with Output::Separate
};

// More than this on standard output or standard error (when no sink takes it) ends the run with an
// error: the helper programs answer in a few lines, and no answer may fill the client's memory.
inline constexpr std::size_t kCapturedOutputLimit = 4 << 20;

struct CaptureLimits {
    // Killed with its tree when still running after this; the run then fails with
    // "<program> killed after <n> s without finishing". Unset: waits as long as it takes.
    std::optional<std::chrono::milliseconds> timeout;
    // Receives standard output instead of `output` (a large image, say). An error kills the program.
    std::function<MaybeError(std::string_view block)> outputSink;
};

// Fails only when the program cannot be started, times out, prints past kCapturedOutputLimit, or
// the sink fails; any exit status is a result.
Result<CapturedRun> captureProcess(const ProcessOptions& options, const CaptureLimits& limits = {});

}  // namespace vellumo
