// The command runner with the service's command log (line splitting, the output's first and last
// part kept, one log entry per line) against the same program piped to `wc -l`. Both sides alternate
// in one run, so the ratio holds while the machine's speed drifts. Also the memory a command that
// prints 640 MiB costs, and the cost of one short line.
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "app/client_service.h"
#include "bench_util.h"
#include "oshelpers/command_runner.h"
#include "p2t/pix2text_runner.h"
#include "pyruntime/python_runtime.h"

using namespace vellumo;
using namespace vellumo::bench;

namespace {

// What the runner may keep of any output, the marker line included.
constexpr std::size_t kKeptAtMost = kKeptOutputHead + kKeptOutputTail + 200;

}  // namespace

int main() {
    const std::string source = VELLUMO_LINE_SOURCE;
    // The service as the program has it, without a shell: every line becomes a time-stamped entry
    // of the command log, which keeps the newest 800.
    PythonRuntime runtime("3.12.10", {});
    Pix2TextRunner runner(runtime);
    ClientService service(runtime, runner);
    const LogFunc serviceLog = service.logFunc();
    std::atomic<long> logged{0};
    const LogFunc logf = [&](std::string_view scope, std::string_view line) {
        logged.fetch_add(1, std::memory_order_relaxed);
        serviceLog(scope, line);
    };
    const auto runLines = [&](long lines, long width) {
        logged = 0;
        const CommandRun run =
            runCommandWithLogContext({}, "bench", logf, "", source, {std::to_string(lines), std::to_string(width)});
        // Every line reaches the log (after the command line); what is kept stays bounded.
        if (run.error || logged != lines + 1 || run.output.size() > kKeptAtMost) die("runner run failed");
    };

    {
        // The first large run of the process, with the peak reset first where the system allows it.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long idleKiB = statusKiB("VmRSS");
        runLines(10000, 65536);
        const double peakAbove = static_cast<double>(statusKiB("VmHWM") - idleKiB) / 1024.0;
        note("640 MiB printed: peak RSS {:.1f} MiB above idle ({:.1f} MiB)", peakAbove, idleKiB / 1024.0);
        row("command runner + log: peak RSS while a command prints 640 MiB (10,000 lines of 64 KiB), above idle",
            fmt::format("{:.1f} MiB", peakAbove), fmt::format("idle {:.1f} MiB", idleKiB / 1024.0), peakAbove / 64.0,
            "<= 64 MiB (ratio to it <= 1)", peakAbove <= 64.0);
    }

    const struct {
        const char* metric;
        long lines;
        long width;
        int rounds;
    } shapes[] = {
        {"command runner + log, 1,000,000 lines of 64 B, time vs `| wc -l`", 1000000, 64, 5},
        {"command runner + log, 10,000 lines of 64 KiB, time vs `| wc -l`", 10000, 65536, 5},
    };
    const char* only = std::getenv("VELLUMO_BENCH_RUNNER_SHAPE");  // "0" or "1": one shape, for profiling
    for (std::size_t k = 0; k < std::size(shapes); ++k) {
        const auto& s = shapes[k];
        if (only && std::atoi(only) != static_cast<int>(k)) continue;
        const std::string pipeline = fmt::format("'{}' {} {} | wc -l", source, s.lines, s.width);
        std::vector<double> ours, ref, ratio;
        runTimed({"sh", "-c", pipeline});  // warm-up
        for (int i = 0; i < s.rounds; ++i) {
            std::string counted;
            const double r = runTimed({"sh", "-c", pipeline}, &counted);
            if (std::atol(counted.c_str()) != s.lines) die("wc -l counted " + counted);
            const auto start = Clock::now();
            runLines(s.lines, s.width);
            const double o = secondsSince(start);
            ours.push_back(o);
            ref.push_back(r);
            ratio.push_back(o / r);
            note("{}: ours {:.3f} s, wc -l {:.3f} s", s.metric, o, r);
        }
        const double m = median(ratio);
        if (k == 0) {
            // A diagnostic, not a goal: each short line becomes a time-stamped log entry, which
            // `wc -l` has no counterpart for; what one line costs from the pipe to the log.
            const double perLine = median(ours) / static_cast<double>(s.lines) * 1e6;
            const double refPerLine = median(ref) / static_cast<double>(s.lines) * 1e6;
            rowDiagnostic(fmt::format("command runner + log: cost per short line (1,000,000 lines of 64 B, {:.3f} s in all)",
                                      median(ours)),
                          fmt::format("{:.2f} us", perLine), fmt::format("{:.2f} us (`| wc -l`)", refPerLine), m);
            continue;
        }
        row(s.metric, fmt::format("{:.3f} s", median(ours)), fmt::format("{:.3f} s", median(ref)), m, "<= 1.3",
            m <= 1.3);
    }
}
