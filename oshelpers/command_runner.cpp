#include "oshelpers/command_runner.h"

#include <thread>

#include <fmt/format.h>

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
    options.env.insert(options.env.end(), extraEnv.begin(), extraEnv.end());
    auto started = ChildProcess::start(options);
    if (!started) {
        run.error = started.error();
        // No pipe, no start: that failure is returned without a log line.
        if (!isPipeError(*run.error)) log("启动失败: " + run.error->text());
        return run;
    }
    ChildProcess& child = *started.value();
    std::stop_callback killOnStop(stop, [&child] { child.kill(); });

    std::mutex outMu;
    const auto reader = [&](bool err) {
        readLines([&](char* buf, std::size_t size) { return err ? child.readErr(buf, size) : child.readOut(buf, size); },
                  [&](std::string_view line) {
                      {
                          std::lock_guard lock(outMu);
                          run.output.append(line);
                          run.output += '\n';
                      }
                      log(line);
                  },
                  [&](const std::string& reason) { log("读取输出失败: " + reason); });
    };
    {
        std::jthread errReader(reader, true);
        reader(false);
    }
    const ExitStatus status = child.wait();
    if (!status.success()) {
        run.error = Error(exitErrorText(status));
        log("退出错误: " + run.error->text());
    }
    return run;
}

void LiveLogBuffer::add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    while (lines_.size() > maxLines_) lines_.pop_front();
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
