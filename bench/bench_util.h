#pragma once
// What the benchmark programs share: timing a reference program, medians, memory readings, and the
// row format scripts/bench.sh gathers into one table (tab-separated, one "row" line per metric).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace vellumo::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The value below which `p` (0..1) of the samples lie, nearest rank.
inline double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    const std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(v.size()) + 0.999999);
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

[[noreturn]] inline void die(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(1);
}

// What a run cost: wall time, and the CPU time (user + system) of the process measured.
struct RunCost {
    double wall = 0;
    double cpu = 0;
};

inline double cpuSeconds(const rusage& r) {
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(r.ru_utime) + s(r.ru_stime);
}

// CPU time this process (all its threads) has used so far.
inline double selfCpuSeconds() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return cpuSeconds(r);
}

// Runs a program to its end (standard output to /dev/null unless `out` is given) and returns its
// wall time and CPU time. Any exit status but 0 ends the benchmark.
inline RunCost runMeasured(const std::vector<std::string>& argv, std::string* out = nullptr);

inline double runTimed(const std::vector<std::string>& argv, std::string* out = nullptr) {
    return runMeasured(argv, out).wall;
}

inline RunCost runMeasured(const std::vector<std::string>& argv, std::string* out) {
    int pipeFd[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out) {
        if (::pipe(pipeFd) != 0) die("pipe");
        posix_spawn_file_actions_adddup2(&actions, pipeFd[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFd[0]);
        posix_spawn_file_actions_addclose(&actions, pipeFd[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    if (out) {
        ::close(pipeFd[1]);
        char buf[65536];
        for (ssize_t n; (n = ::read(pipeFd[0], buf, sizeof buf)) > 0;) out->append(buf, static_cast<std::size_t>(n));
        ::close(pipeFd[0]);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double secs = secondsSince(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
    return {secs, cpuSeconds(usage)};
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline long statusKiB(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    }
    return -1;
}

// One row of the table: what was measured, our figure, the reference's, their ratio, the goal and
// whether it is met. A row that could not be measured says why in place of the figures.
inline void row(const std::string& metric, const std::string& ours, const std::string& reference, double ratio,
                const std::string& goal, bool met) {
    std::printf("row\t%s\t%s\t%s\t%.2f\t%s\t%s\n", metric.c_str(), ours.c_str(), reference.c_str(), ratio,
                goal.c_str(), met ? "yes" : "NO");
    std::fflush(stdout);
}

// A row that explains another and has no goal of its own.
inline void rowDiagnostic(const std::string& metric, const std::string& ours, const std::string& reference,
                          double ratio) {
    std::printf("row\t%s\t%s\t%s\t%.2f\t(diagnostic)\t-\n", metric.c_str(), ours.c_str(), reference.c_str(), ratio);
    std::fflush(stdout);
}

inline void rowNotMeasured(const std::string& metric, const std::string& goal, const std::string& why) {
    std::printf("row\t%s\t-\t-\t-\t%s\tnot measured: %s\n", metric.c_str(), goal.c_str(), why.c_str());
    std::fflush(stdout);
}

// Progress for the person watching; the rows go to standard output.
template <class... A>
void note(fmt::format_string<A...> f, A&&... args) {
    std::fprintf(stderr, "  %s\n", fmt::format(f, std::forward<A>(args)...).c_str());
}

// A word for sh: single-quoted, a ' inside closed, escaped and reopened.
inline std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A clipboard that always holds `png`: xclip stood in for by a script in `tools`, put first on PATH,
// on an X display of no server. Returns the PATH before, to put back.
inline std::string putClipboardStandInOnPath(const std::filesystem::path& tools, const std::filesystem::path& png) {
    std::filesystem::create_directories(tools);
    std::ofstream(tools / "xclip") << "#!/bin/sh\ncase \"$*\" in *TARGETS*) echo image/png ;; *image/png*) cat "
                                   << shellQuote(png.string()) << " ;; *) exit 1 ;; esac\n";
    std::filesystem::permissions(tools / "xclip", std::filesystem::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (tools.string() + ":" + path).c_str(), 1);
    ::setenv("DISPLAY", ":bench", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    return path;
}

// Runs `a` and `b` once a round, which goes first alternating (round 0: `a`), so neither gains from
// its place.
template <class A, class B>
void alternate(int rounds, A&& a, B&& b) {
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            a(r);
            b(r);
        } else {
            b(r);
            a(r);
        }
    }
}

}  // namespace vellumo::bench
