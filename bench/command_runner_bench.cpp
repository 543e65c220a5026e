// The command runner with the service's command log (line splitting, the whole output kept, one
// log entry per line) against the same program piped to `wc -l`. Both sides alternate in one run,
// so the ratio holds while the machine's speed drifts.
#include <string>
#include <vector>

#include "app/client_service.h"
#include "bench_util.h"
#include "oshelpers/command_runner.h"
#include "p2t/pix2text_runner.h"
#include "pyruntime/python_runtime.h"

using namespace vellumo;
using namespace vellumo::bench;

int main() {
    const std::string source = VELLUMO_LINE_SOURCE;
    // The service as the program has it, without a shell: every line becomes a time-stamped entry
    // of the command log, which keeps the newest 800.
    PythonRuntime runtime("3.12.10", {});
    Pix2TextRunner runner(runtime);
    ClientService service(runtime, runner);
    const LogFunc logf = service.logFunc();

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
        const std::vector<std::string> args{std::to_string(s.lines), std::to_string(s.width)};
        const std::string pipeline = fmt::format("'{}' {} {} | wc -l", source, s.lines, s.width);
        std::vector<double> ours, ref, ratio;
        runTimed({"sh", "-c", pipeline});  // warm-up
        for (int i = 0; i < s.rounds; ++i) {
            std::string counted;
            const double r = runTimed({"sh", "-c", pipeline}, &counted);
            if (std::atol(counted.c_str()) != s.lines) die("wc -l counted " + counted);
            const auto start = Clock::now();
            const CommandRun run = runCommandWithLogContext({}, "bench", logf, "", source, args);
            const double o = secondsSince(start);
            if (run.error || run.output.size() != static_cast<std::size_t>(s.lines * s.width)) die("runner run failed");
            ours.push_back(o);
            ref.push_back(r);
            ratio.push_back(o / r);
            note("{}: ours {:.3f} s, wc -l {:.3f} s", s.metric, o, r);
        }
        const double m = median(ratio);
        row(s.metric, fmt::format("{:.3f} s", median(ours)), fmt::format("{:.3f} s", median(ref)), m, "<= 1.3",
            m <= 1.3);
    }
}
