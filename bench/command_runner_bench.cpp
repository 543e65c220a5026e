// The command runner (line splitting, output buffer, log function, two readers) against reading
// the same program's output raw into a byte counter. Both sides are measured alternately in one
// run, so the ratio holds while the machine's speed drifts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "oshelpers/command_runner.h"
#include "oshelpers/process.h"

using namespace vellumo;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> childArgs(int lines, int width) {
    std::vector<std::string> args;
    for (int i = 0; i < lines; ++i) {
        if (width > 1024) {  // long lines are made by the child, not passed as arguments
            args.push_back("big");
            args.push_back(std::to_string(width));
            continue;
        }
        args.push_back(i % 4 == 3 ? "err" : "out");
        args.push_back(std::string(static_cast<std::size_t>(width), 'a' + i % 26));
    }
    return args;
}

double runRaw(const std::vector<std::string>& args, std::size_t& bytes) {
    const auto start = Clock::now();
    auto child = ChildProcess::start({VELLUMO_TEST_CHILD, args, "", {}, ProcessOptions::Output::Merged});
    if (!child) {
        std::fprintf(stderr, "%s\n", child.error().text().c_str());
        std::exit(1);
    }
    char buf[65536];
    bytes = 0;
    for (;;) {
        auto n = child.value()->readOut(buf, sizeof buf);
        if (!n || n.value() == 0) break;
        bytes += n.value();
    }
    child.value()->wait();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double runLogged(const std::vector<std::string>& args, std::size_t& entries) {
    std::mutex mu;
    std::vector<std::string> log;  // what the service's command log would hold
    const LogFunc logf = [&](std::string_view, std::string_view line) {
        std::lock_guard lock(mu);
        log.emplace_back(line);
    };
    const auto start = Clock::now();
    const CommandRun run = runCommandWithLogContext({}, "bench", logf, "", VELLUMO_TEST_CHILD, args);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    entries = log.size();
    return run.error ? -1 : secs;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const struct {
        const char* name;
        int lines, width;
    } shapes[] = {{"pip-like: 20000 lines of 80 bytes", 20000, 80}, {"long lines: 200 lines of 64 KiB", 200, 65536}};
    for (const auto& shape : shapes) {
        const auto args = childArgs(shape.lines, shape.width);
        std::vector<double> raw, logged, ratio;
        std::size_t bytes = 0, entries = 0;
        runRaw(args, bytes);  // warm-up
        for (int i = 0; i < 7; ++i) {
            const double r = runRaw(args, bytes);
            const double l = runLogged(args, entries);
            raw.push_back(r);
            logged.push_back(l);
            ratio.push_back(l / r);
        }
        std::printf("%s\n  raw read:       median %.4f s (%zu bytes)\n  runner + log:   median %.4f s (%zu entries)\n"
                    "  ratio runner/raw: median %.2f (min %.2f, max %.2f)\n",
                    shape.name, median(raw), bytes, median(logged), entries, median(ratio),
                    *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
    }
}
