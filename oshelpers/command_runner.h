#pragma once
// The command runner: one hidden external program, every output line streamed to the log function
// as it arrives, the whole output returned to the caller.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log_func.h"

namespace vellumo {

// Longest output line a reader accepts, line feed included. Longer lines are reported and the
// rest of that line is skipped, so the child never blocks on a full pipe.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;
inline constexpr std::size_t kInitialLineBuffer = 64 << 10;

// What every Python the client starts is told: UTF-8 for its files and its output.
inline const std::vector<std::pair<std::string, std::string>>& pythonUtf8Env() {
    static const std::vector<std::pair<std::string, std::string>> env{{"PYTHONUTF8", "1"},
                                                                      {"PYTHONIOENCODING", "utf-8"}};
    return env;
}

// The command as one display line: every piece double-quoted with escapes. Never executed.
std::string quoteCommand(std::string_view program, const std::vector<std::string>& args);

// One piece quoted the same way: double quotes, backslash escapes for quotes, backslashes, control
// and non-printable characters, \xNN for bytes that are not UTF-8. Also the "%q" of messages.
std::string quoteString(std::string_view piece);

// What a run keeps of its output for callers and error texts: the first and the last part, each
// bounded, so a command that prints gigabytes costs no more memory than one that prints a page. The
// log still receives every line.
inline constexpr std::size_t kKeptOutputHead = 64 << 10;
inline constexpr std::size_t kKeptOutputTail = 256 << 10;

// Whole lines of output, each followed by "\n": the head holds lines from the start until the next
// would pass its bound; the tail holds the newest lines within its bound (a single line longer than
// that keeps its beginning). Between them a marker line names what was left out.
class KeptOutput {
public:
    explicit KeptOutput(std::size_t headBytes = kKeptOutputHead, std::size_t tailBytes = kKeptOutputTail)
        : headLimit_(headBytes), tailLimit_(tailBytes) {}
    void addLine(std::string_view line);
    std::string text() const;

private:
    // Cuts the tail's oldest lines until it fits its bound again.
    void trimTail(std::size_t limit);

    std::size_t headLimit_;
    std::size_t tailLimit_;
    std::string head_;
    bool headClosed_ = false;
    std::string tail_;
    std::uint64_t omittedLines_ = 0;
    std::uint64_t omittedBytes_ = 0;
};

// The marker line between the kept head and tail.
std::string omittedOutputLine(std::uint64_t lines, std::uint64_t bytes);

struct CommandRun {
    // Every line, each followed by "\n", in order of arrival; for a long output its first and last
    // part with a marker line between (KeptOutput).
    std::string output;
    std::optional<Error> error;  // start error, "exit status N", or the kill after cancellation
};

// Runs `program` with `args` in `workDir` (empty: current folder) and PYTHONUTF8=1 and
// PYTHONIOENCODING=utf-8 set. Requesting a stop on `stop` kills the process tree at once.
CommandRun runCommandWithLogContext(std::stop_token stop, std::string_view scope, const LogFunc& logf,
                                    const std::string& workDir, const std::string& program,
                                    const std::vector<std::string>& args);

// Splits a byte stream into lines: a line ends at "\n", which is removed together with one "\r"
// directly before it; a last line without a line end counts; empty lines count. `read` returns the
// bytes read, 0 at the end. An over-long line goes to `onProblem` and the rest of it is skipped (the
// stream is still drained); a read error goes to `onProblem` and ends the reading.
void readLines(const std::function<Result<std::size_t>(char*, std::size_t)>& read,
               const std::function<void(std::string_view line)>& onLine,
               const std::function<void(const std::string& reason)>& onProblem);

// Collects the lines of one long-running process. With a limit it keeps the newest `maxLines`.
class LiveLogBuffer {
public:
    explicit LiveLogBuffer(std::size_t maxLines = SIZE_MAX) : maxLines_(maxLines) {}
    void add(std::string line);
    std::string text() const;  // lines joined by "\n", no trailing line feed

private:
    mutable std::mutex mu_;
    std::deque<std::string> lines_;
    std::size_t maxLines_;
};

}  // namespace vellumo
