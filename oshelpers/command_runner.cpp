/*
 * Runs an external command and delivers its output line by line while it is still running. A
 * thread for standard error and the calling thread for standard output cut the bytes into lines
 * with readLines; each line goes into a shared KeptOutput under a mutex, then to the log. Both
 * streams must end before the exit status is taken and the kept text read. LiveLogBuffer stands
 * apart: a locked buffer that drops its oldest lines.
 */
#include "oshelpers/command_runner.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/utf8.h"
#include "oshelpers/process.h"

namespace vellumo {

void readLines(const std::function<Result<std::size_t>(char*, std::size_t)>& read,
               const std::function<void(std::string_view line)>& onLine,
               const std::function<void(const std::string& reason)>& onProblem) {
    std::string chunk(kInitialLineBuffer, '\0');
    std::string pending;  // the line being assembled; grows up to the line limit
    bool skipping = false;  // inside an over-long line, dropping bytes until its end
    static const std::string overlong = fmt::format("output line longer than {} bytes", kMaxLineBytes);
    const auto emit = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        onLine(line);
    };
    for (;;) {
        Result<std::size_t> n = read(chunk.data(), chunk.size());
        if (!n) {
            // The bytes read so far stay in `pending`, so an unfinished line is still emitted
            // after the problem is reported.
            onProblem(n.error().text());
            break;
        }
        if (n.value() == 0) break;
        std::string_view data(chunk.data(), n.value());
        while (!data.empty()) {
            const std::size_t nl = data.find('\n');
            if (skipping) {
                if (nl == std::string_view::npos) break;
                skipping = false;
                data.remove_prefix(nl + 1);
                continue;
            }
            if (nl == std::string_view::npos) {
                pending.append(data);
                data = {};
            } else if (pending.empty()) {
                // A line lying whole in the chunk is passed on as a view without a copy; the next
                // read overwrites it, so onLine must copy what it keeps.
                if (nl + 1 <= kMaxLineBytes) emit(data.substr(0, nl));
                else onProblem(overlong);
                data.remove_prefix(nl + 1);
                continue;
            } else {
                pending.append(data.substr(0, nl));
                data.remove_prefix(nl + 1);
                if (pending.size() + 1 <= kMaxLineBytes) emit(pending);
                else onProblem(overlong);
                pending.clear();
                continue;
            }
            // The + 1 counts the line feed still to come: 1048575 bytes may wait for one, a byte
            // more may not. Reporting before the line's end keeps `pending` from growing without
            // bound.
            if (pending.size() + 1 > kMaxLineBytes) {
                onProblem(overlong);
                pending.clear();
                pending.shrink_to_fit();
                skipping = true;
            }
        }
    }
    if (!pending.empty() && !skipping) emit(pending);
}

CommandRun runCommandWithLogContext(std::stop_token stop, std::string_view scope, const LogFunc& logf,
                                    const std::string& workDir, const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::pair<std::string, std::string>>& extraEnv) {
    const auto log = [&](std::string_view line) {
        if (logf) logf(scope, line);
    };
    log("> " + quoteCommand(program, args));

    CommandRun run;
    if (stop.stop_requested()) {
        run.error = Error("context canceled");
        log("启动失败: " + run.error->text());
        return run;
    }

    ProcessOptions options;
    options.program = program;
    options.args = args;
    options.workDir = workDir;
    options.env = pythonUtf8Env();
    options.dropInherited = droppedPythonVariables();
    options.env.insert(options.env.end(), extraEnv.begin(), extraEnv.end());
    auto started = ChildProcess::start(options);
    if (!started) {
        run.error = started.error();
        // No pipe, no start: that failure is returned without a log line.
        if (!isPipeError(*run.error)) log("启动失败: " + run.error->text());
        return run;
    }
    ChildProcess& child = *started.value();
    // If a stop came during the start, registering runs the callback at once. Declared after
    // `started`, it is destroyed first, and its destructor waits for a kill running on another
    // thread.
    std::stop_callback killOnStop(stop, [&child] { child.kill(); });

    std::mutex outMu;
    KeptOutput kept;
    const auto reader = [&](bool err) {
        readLines([&](char* buf, std::size_t size) { return err ? child.readErr(buf, size) : child.readOut(buf, size); },
                  [&](std::string_view line) {
                      {
                          // `kept` is shared by both readers. The log call stays outside the lock,
                          // so `logf` can be called from two threads at once.
                          std::lock_guard lock(outMu);
                          kept.addLine(line);
                      }
                      log(line);
                  },
                  [&](const std::string& reason) { log("读取输出失败: " + reason); });
    };
    {
        // Both pipes are read at the same time, since a child blocked on a full one would never
        // close the other. The jthread joins at the closing brace, so kept.text() below needs no
        // lock.
        std::jthread errReader(reader, true);
        reader(false);
    }
    const ExitStatus status = child.wait();
    run.output = kept.text();
    if (!status.success()) {
        run.error = Error(exitErrorText(status));
        log("退出错误: " + run.error->text());
    }
    return run;
}

namespace {

// memchr skips the bytes between newlines many at a time: long lines cost almost nothing to count.
std::uint64_t countLines(std::string_view text) {
    std::uint64_t n = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!hit) break;
        ++n;
        p = static_cast<const char*>(hit) + 1;
    }
    return n;
}

}  // namespace

std::string omittedOutputLine(std::uint64_t lines, std::uint64_t bytes) {
    return fmt::format("…（中间省略 {} 行输出，共 {} 字节）…", lines, bytes);
}

void KeptOutput::addLine(std::string_view line) {
    // `headClosed_` stays set after the first line that does not fit; a later short line would
    // otherwise enter the head out of order.
    if (!headClosed_ && head_.size() + line.size() + 1 <= headLimit_) {
        head_.append(line);
        head_ += '\n';
        return;
    }
    headClosed_ = true;
    if (line.size() + 1 > tailLimit_) {
        // Alone it passes the bound: everything older goes, and so does the end of this line.
        omittedLines_ += countLines(tail_);
        omittedBytes_ += tail_.size();
        tail_.clear();
        // One byte is left for the line feed: with a bound of 10, a line of 25 ASCII bytes keeps 9
        // and adds 16 to the omitted bytes.
        const std::string_view start = utf8Prefix(line, tailLimit_ > 0 ? tailLimit_ - 1 : 0);
        omittedBytes_ += line.size() - start.size();
        tail_.append(start);
        tail_ += '\n';
        return;
    }
    tail_.append(line);
    tail_ += '\n';
    // Cut in batches: the tail may grow to twice its bound, so each byte is moved at most once.
    if (tail_.size() > 2 * tailLimit_) trimTail(tailLimit_);
}

void KeptOutput::trimTail(std::size_t limit) {
    // With a limit of 10 and "aaaa\nbbbb\ncccc\n" (15 bytes), the search starts at 4 and finds the
    // line feed there, so `from` is 5 and 10 bytes stay. It finds one because addLine ends the
    // tail with a line feed.
    if (tail_.size() <= limit) return;
    // The first line start from which the rest fits.
    const std::size_t from = tail_.find('\n', tail_.size() - limit - 1) + 1;
    omittedLines_ += countLines(std::string_view(tail_).substr(0, from));
    omittedBytes_ += from;
    tail_.erase(0, from);
}

std::string KeptOutput::text() const {
    // The tail may hold up to twice its bound between trims. Trimming a copy leaves the object
    // unchanged and ready for more lines.
    KeptOutput fitted = *this;
    fitted.trimTail(tailLimit_);
    std::string out = fitted.head_;
    if (fitted.omittedLines_ > 0 || fitted.omittedBytes_ > 0) {
        out += omittedOutputLine(fitted.omittedLines_, fitted.omittedBytes_);
        out += '\n';
    }
    out += fitted.tail_;
    return out;
}

void LiveLogBuffer::add(std::string line) {
    std::lock_guard lock(mu_);
    // Counted before the move, after which `line` no longer has a known size.
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    // The newest line stays even when it alone passes the byte bound.
    while (lines_.size() > 1 && (lines_.size() > maxLines_ || bytes_ > maxBytes_)) {
        bytes_ -= lines_.front().size();
        lines_.pop_front();
    }
}

std::string LiveLogBuffer::text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (i) out += '\n';
        out += lines_[i];
    }
    return out;
}

}  // namespace vellumo
