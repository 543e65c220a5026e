// The client's workflows against the real Pix2Text toolkit on the stand-in models, each against the
// bare toolkit command doing the same work, in the same run:
//   StartPix2Text from stopped vs `python -m pix2text.cli serve` until GET / answers;
//   the first clipboard recognition of a fresh client (service down) vs that serve start + `curl -F`;
//   a warm clipboard recognition vs `curl -F` to the same service;
//   ConvertPDF of a 3-page PDF vs the very `predict` command it logged;
//   a batch of one-page PDFs vs the same `predict` commands from sh (reported only);
//   `import pix2text` alone (reported only).
// bench/real_toolkit_bench.sh builds the inputs and runs this sealed (loopback alone), with the
// interpreter, the hub stand-in serving the models and the inputs named by the test host's knobs:
//   real_toolkit_bench INPUTS    INPUTS: clip.png, three.pdf, batch/*.pdf
// VELLUMO_BENCH_ROUNDS (default 2) rounds of the start and PDF rows, VELLUMO_BENCH_WARM (default 15)
// warm recognitions, VELLUMO_BENCH_BATCH_ROUNDS (default 1) batches.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/client_service.h"
#include "app/endpoints.h"
#include "app/records.h"
#include "bench_util.h"
#include "oshelpers/app_paths.h"
#include "oshelpers/command_runner.h"
#include "p2t/pdf_input.h"
#include "p2t/pix2text_runner.h"
#include "pyruntime/model_homes.h"
#include "pyruntime/python_runtime.h"

using namespace vellumo;
using namespace vellumo::bench;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFormula = "x^{2}";  // what every formula region reads with the stand-ins
constexpr std::string_view kWord = "marble";    // what every ink line reads
constexpr int kReferencePort = 23200;           // the namespace's own loopback: nothing else holds it

// An unset or empty variable gives the fallback. Any other text goes through atoi and is raised to
// at least 1, so "0" and "abc" both mean 1, not the fallback. The row functions rely on this: they
// need at least one round to have a sample to report.
int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::max(1, std::atoi(v)) : fallback;
}

// The middle of the samples (the mean of the middle two for an even count).
double mid(std::vector<double> v) {
    if (v.empty()) return 0;
    // The sort works on the by-value copy, so the caller's samples keep their round order for
    // list() and for pairing by index.
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string secs(double s) { return fmt::format("{:.2f} s", s); }
std::string list(const std::vector<double>& v, const char* unit = "") {
    std::string out;
    for (double x : v) out += fmt::format("{}{:.2f}{}", out.empty() ? "" : " ", x, unit);
    return out;
}

// Seven tab-separated fields, the last two fixed, so a metric text must hold no tab or line break.
// No limit is applied to these numbers.
void rowReport(const std::string& metric, const std::string& ours, const std::string& reference,
               const std::string& ratio) {
    std::printf("row\t%s\t%s\t%s\t%s\treport\t-\n", metric.c_str(), ours.c_str(), reference.c_str(), ratio.c_str());
    // Flushed at once, so a finished row is already out if a later step ends the benchmark.
    std::fflush(stdout);
}

// A file that cannot be opened reads as an empty string. The callers' checks on the content then
// fail, so a missing Markdown file is reported like a wrong one.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::size_t count(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string tail(const std::string& text, std::size_t n = 3000) {
    return text.size() > n ? text.substr(text.size() - n) : text;
}

// ---- the bare toolkit, started the way the client starts its processes ---------------------------

// The environment every Pix2Text process of the client gets: the bench's own without PYTHON*
// variables, then the UTF-8 ones, then pix2textEnv() (model homes and quiet switches).
std::vector<std::string> toolkitEnv() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        bool dropped = false;
        // The names are compared as prefixes of the whole "NAME=value" entry, so one listed prefix
        // can drop several variables.
        for (const auto& prefix : droppedPythonVariables()) dropped = dropped || kv.rfind(prefix, 0) == 0;
        if (!dropped) env.push_back(kv);
    }
    const auto set = [&](const std::string& key, const std::string& value) {
        // Earlier entries for the key go first, so each key set here appears once and the last
        // value set wins. The "=" in the comparison keeps a longer name with the same beginning
        // from being erased.
        std::erase_if(env, [&](const std::string& kv) { return kv.rfind(key + "=", 0) == 0; });
        env.push_back(key + "=" + value);
    };
    for (const auto& [k, v] : pythonUtf8Env()) set(k, v);
    for (const auto& [k, v] : pix2textEnv()) set(k, v);
    return env;
}

// A process in a group of its own, in `dir`, its output (both streams) into `log`.
pid_t spawnIn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir,
              const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order they are added. The change of folder comes first,
    // so a relative log path would be resolved inside `dir`, not in the bench's own folder.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Added after the open of the log, so stderr duplicates the new stdout. Both share one file
    // offset and neither overwrites the other's text.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose number is the child's own pid. That is what lets
    // ~BareService signal the process and its descendants in that group through -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    // These arrays only borrow the characters of `argv` and `env`, which must stay unchanged until
    // the spawn call returns. Both need the closing null pointer, since the call is given no
    // length.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself instead of -1. It also searches PATH, which is
    // how a bare name such as "sh" is found.
    if (::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data()) != 0) die("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

// Runs to the end; the wall time. Any exit status but 0 ends the benchmark with the output's end.
double runIn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir,
             const std::string& log) {
    const auto start = Clock::now();
    const pid_t pid = spawnIn(argv, env, dir, log);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Taken right after the wait, so checking the status and reading the log are not part of the
    // measured time. Starting the process is.
    const double took = secondsSince(start);
    // A process ended by a signal fails here too, because WIFEXITED is false for it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed:\n" + tail(readAll(log)));
    return took;
}

// GET / on loopback answering 200 with the service's welcome, as the client's readiness probe asks.
bool welcomes(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Each send and each receive may block for two seconds at most, so a service that accepts but
    // stays silent cannot hold up the polling loop for good.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    // While nothing listens yet the connection is refused, `got` stays empty and the answer is
    // false. The caller simply asks again.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            // "Connection: close" makes the server end the stream after its reply, which recv
            // reports as 0. A timeout or an error gives -1 and ends the loop as well; whatever
            // arrived until then is judged below.
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // The status line must be at the very start, while the welcome may stand anywhere after it.
    // Another program answering 200 on the port is therefore not taken for the service.
    return got.rfind("HTTP/1.1 200", 0) == 0 && got.find("Welcome to Pix2Text Server!") != std::string::npos;
}

// The bare `serve`, with the client's arguments, environment and folder, until GET / answers.
struct BareService {
    // -1 means there is no process to stop.
    pid_t pid = -1;
    std::string log;
    double ready = 0;  // seconds from the start until GET / answered

    // Constructing the object blocks until the service answers, so a caller can send requests
    // straight away. The service lives exactly as long as the object does.
    BareService(const std::string& python, const std::vector<std::string>& env, const std::string& logPath) : log(logPath) {
        const std::vector<std::string> argv{python, "-m", "pix2text.cli", "serve", "-l", "en,ch_sim",
                                            "-H", "127.0.0.1", "-p", std::to_string(kReferencePort)};
        const auto start = Clock::now();
        pid = spawnIn(argv, env, appDataDir(), log);
        const auto limit = start + std::chrono::minutes(5);
        for (;;) {
            int status = 0;
            // Asked before every probe without blocking, so a service that crashes while starting
            // is reported at once with its log instead of after the five minute limit.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // The process has been reaped by now, and its number may be given to another one.
                // It must not be signalled or waited for again.
                pid = -1;
                die("the bare serve ended:\n" + tail(readAll(log)));
            }
            if (welcomes(kReferencePort)) break;
            if (Clock::now() > limit) die("the bare serve did not answer within 5 minutes:\n" + tail(readAll(log)));
            // The polling step also limits the precision: `ready` can be late by about 50 ms plus
            // the length of one probe.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ready = secondsSince(start);
    }
    ~BareService() {
        // The guard matters because of the minus sign in the kill: a pid of -1 would turn into
        // process 1, and 0 would address the bench's own group.
        if (pid <= 0) return;
        ::kill(-pid, SIGKILL);
        // Waiting for the killed process leaves no zombie, and it has ended before the next round
        // starts another service on the same port.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

// -f turns an HTTP error status into a failing exit of curl, and --noproxy "*" keeps proxy
// settings away from the loopback request. The text fields use --form-string because -F would give
// a special meaning to a leading "@" or "<" and to ";type=" in a value.
std::vector<std::string> curlArgs(const fs::path& png, int64_t port) {
    // The fields the client sends (Pix2TextRunner::RecognizeImage).
    return {"curl", "-s", "-f", "--noproxy", "*", "-o", "-",
            "-F", "image=@" + png.string() + ";type=application/octet-stream",
            "--form-string", "file_type=text_formula", "--form-string", "resized_shape=768",
            "--form-string", "return_text=true", "--form-string", "embed_sep= $, $ ",
            "--form-string", "isolated_sep=\n$$\n,\n$$\n",
            fmt::format("http://127.0.0.1:{}/pix2text", port)};
}

// Both the formula and the word must be in the text, so a fast but empty or partial answer never
// counts as a sample. Only the last 600 bytes of a wrong answer are printed.
void expectReading(const std::string& text, const std::string& who) {
    if (text.find(kFormula) == std::string::npos || text.find(kWord) == std::string::npos) {
        die(fmt::format("{} did not read the stand-ins' answer ({} and {}): {}", who, kFormula, kWord, tail(text, 600)));
    }
}

double curlOnce(const fs::path& png, int64_t port) {
    std::string out;
    // The time covers a whole curl process, from its start to its end. The check of the answer
    // comes after it.
    const double took = runTimed(curlArgs(png, port), &out);
    expectReading(out, "curl -F");
    return took;
}

// ---- the client ----------------------------------------------------------------------------------

// A fresh client, as after a launch: its runtime (no readiness answers cached), its runner and its
// service, the command log stamped as it arrives.
struct Client {
    struct Stamp {
        double at;  // seconds since `born`
        std::string scope, line;
    };
    // Declared first, so they outlive the runner's output threads, which log until they are joined.
    std::mutex mu;
    // Read and written under `mu` only.
    bool closed = false;
    std::vector<Stamp> stamps;
    Clock::time_point born = Clock::now();
    // The order of these three matters: the runner is built on the runtime, and the service on
    // both. Destruction runs backwards, so the service goes first and the runtime last.
    PythonRuntime runtime{std::string(kPythonVersion), runtimeSources()};
    Pix2TextRunner runner{runtime};
    ClientService service{runtime, runner};

    Client() {
        // The logger keeps a pointer to this object, so a Client must stay where it was built.
        // Code that hands one on holds it in a unique_ptr.
        const LogFunc tee = [this](std::string_view scope, std::string_view line) {
            // The lock is held across the forwarding too, so lines from several threads land in
            // `stamps` and in the service's log in the same order.
            std::lock_guard lock(mu);
            if (closed) return;  // the service is going away: its log with it
            stamps.push_back({secondsSince(born), std::string(scope), std::string(line)});
            service.addLog(scope, line);
        };
        runtime.SetLogger(tee);
        runner.SetLogger(tee);
    }
    ~Client() {
        // Called without holding `mu`: lines logged during the shutdown go through the logger
        // above, which takes that lock. Holding it here could deadlock with a thread the shutdown
        // waits for.
        service.Shutdown();
        std::lock_guard lock(mu);
        // Set before the members are destroyed. The service is the first to go, and a late line
        // from an output thread then stops at the `closed` test instead of reaching a destroyed
        // service.
        closed = true;
    }

    // The commands it ran ("> " lines) from `from` on: start, and the time to the next one (or to `end`).
    struct Run {
        double start, took;
        std::string scope, line;
    };
    // Durations are derived from the gaps between starts, since the log has no end marks. Commands
    // at 1.0, 1.5 and 4.0 with `end` 10 get 0.5, 2.5 and 6.0 seconds. Idle time after a command
    // therefore counts as part of it.
    std::vector<Run> commands(double from, double end) {
        std::lock_guard lock(mu);
        std::vector<Run> runs;
        for (const Stamp& s : stamps) {
            // Only `from` filters. `end` serves the last duration alone, so callers pass the
            // present moment or one at which the measured call had returned.
            if (s.at < from || s.line.rfind("> ", 0) != 0) continue;
            if (!runs.empty()) runs.back().took = s.at - runs.back().start;
            // The "> " mark is cut off, which leaves the exact text that predictArgs compares with
            // its own quoted command. The duration set here is provisional until a later command
            // shortens it.
            runs.push_back({s.at, end - s.at, s.scope, s.line.substr(2)});
        }
        return runs;
    }
    // The command log as the pages read it: its "> " lines.
    std::size_t loggedCommands() {
        std::size_t n = 0;
        // The comparison adds 1 for a command line and 0 for anything else.
        for (const CommandLog& l : service.GetLogs()) n += l.Line.rfind("> ", 0) == 0;
        return n;
    }
    double now() const { return secondsSince(born); }
};

// "python -m pip check" for a command line of quoted pieces: the program's base name and the rest.
std::string shortCommand(const std::string& quoted, const std::string& python) {
    std::string s = quoted;
    const std::string q = quoteString(python);
    // The interpreter is replaced only at the start of the line and only in its quoted form. This
    // must come before the quotes are erased, or it would no longer match.
    if (s.rfind(q, 0) == 0) s.replace(0, q.size(), "python");
    std::erase(s, '"');
    // 107 characters and three dots make 110, the longest text returned. The result is for notes
    // only, as it can no longer be split into arguments.
    return s.size() > 110 ? s.substr(0, 107) + "..." : s;
}

// ---- rows ----------------------------------------------------------------------------------------

void importRow(const std::string& python, const std::vector<std::string>& env, const fs::path& dir, int runs) {
    std::vector<double> t;
    // Each run is a new interpreter, so its start and exit are in the time as well as the import.
    for (int i = 0; i < runs; ++i) t.push_back(runIn({python, "-c", "import pix2text"}, env, appDataDir(), (dir / "import.log").string()));
    note("import pix2text: {} s", list(t));
    rowReport(fmt::format("`python -c \"import pix2text\"` sealed, wall time (median of {})", runs), secs(mid(t)), "-", "-");
}

void fetchModels(const std::string& python) {
    Client c;
    // Without this check a reused folder would make the fetch look instant and leave its path
    // untested.
    if (c.runtime.ModelsPresent()) die("models present before the fetch: the scratch folder is not fresh");
    const auto start = Clock::now();
    if (auto err = c.runtime.FetchModels({}, nullptr)) die("the model fetch failed: " + err->text());
    const double took = secondsSince(start);
    if (!c.runtime.ModelsPresent()) die("the model fetch ended without the models");
    std::string lines;
    // Counting from 0 covers everything since this client was created, including commands run by
    // the ModelsPresent call above.
    for (const auto& r : c.commands(0, c.now())) lines += "; " + shortCommand(r.line, python);
    note("models: the stand-ins fetched by the client from the hub stand-in in {:.1f} s{}", took, lines);
    // As "安装/修复运行环境" leaves a user's runtime: checked once in full. The starts measured below
    // are a user's every later one, on a runtime that has not changed since.
    const auto checked = Clock::now();
    if (auto err = c.runtime.EnsurePix2Text()) die("the readiness checks failed: " + err->text());
    note("the readiness checks passed once in {:.1f} s", secondsSince(checked));
}

// Entry r of every vector belongs to round r, whichever order that round ran in. The ratios depend
// on this pairing.
struct StartRows {
    std::vector<double> oursStart, refReady, oursFirst, refFirst, beforeServe;
    std::unique_ptr<Client> kept;  // the client that ran last, its service still running
};

StartRows startRows(const std::string& python, const std::vector<std::string>& env, const fs::path& dir,
                    const fs::path& png, int rounds) {
    StartRows s;
    const auto oursStart = [&](int round) {
        // A new client for every sample, so nothing held in memory by an earlier one shortens the
        // start.
        auto c = std::make_unique<Client>();
        const double t0 = c->now();
        auto [status, err] = c->service.StartPix2Text();
        const double t1 = c->now();
        if (err) die("StartPix2Text failed: " + err->text());
        if (status.Pix2TextStatus != kStateRunning) die("StartPix2Text answered " + status.Pix2TextStatus);
        s.oursStart.push_back(t1 - t0);
        const auto runs = c->commands(t0, t1);
        // `t1` doubles as "no serve command seen": a command logged during the call starts before
        // it. If the value is still `t1` after the loop, the benchmark stops.
        double serveAt = t1;
        std::string what;
        for (const auto& r : runs) {
            // The quotes are part of the search text because the log quotes every argument. The
            // minimum keeps the first serve start if there are several.
            if (r.line.find("pix2text.cli\" \"serve\"") != std::string::npos) serveAt = std::min(serveAt, r.start);
            what += fmt::format("\n      +{:6.2f} s  {:6.2f} s  [{}] {}", r.start - t0, r.took, r.scope,
                                shortCommand(r.line, python));
        }
        if (serveAt == t1) die("StartPix2Text logged no serve command");
        s.beforeServe.push_back(serveAt - t0);
        note("round {}: StartPix2Text {:.2f} s; {:.2f} s before the first logged command (checks the command log "
             "does not show); {} commands in the command log (of {} \"> \" lines):{}",
             round, t1 - t0, runs.empty() ? t1 - t0 : runs.front().start - t0, runs.size(), c->loggedCommands(), what);
        return c;
    };
    const auto oursFirst = [&](int round) {
        auto c = std::make_unique<Client>();
        const double t0 = c->now();
        // No start call comes before this one: the service is down, so the measured time includes
        // bringing it up.
        auto [result, err] = c->service.RecognizeClipboardImage();
        const double t1 = c->now();
        if (err) die("the first recognition failed: " + err->text());
        expectReading(result.Text, "RecognizeClipboardImage");
        s.oursFirst.push_back(t1 - t0);
        note("round {}: first clipboard recognition of a fresh client {:.2f} s ({} commands logged)", round, t1 - t0,
             c->commands(t0, t1).size());
        return c;
    };
    const auto reference = [&](int round) {
        // The bare service is killed when this lambda returns, so it takes no memory or processor
        // time from the client measured next.
        BareService bare(python, env, (dir / "bare-serve.log").string());
        const double first = curlOnce(png, kReferencePort);
        s.refReady.push_back(bare.ready);
        // The two parts are added rather than timed in one go, which leaves out the moment between
        // them. A start of 12 s and a curl of 3 s make a reference of 15 s.
        s.refFirst.push_back(bare.ready + first);
        note("round {}: bare serve answered GET / after {:.2f} s, then curl -F {:.2f} s", round, bare.ready, first);
    };
    for (int r = 0; r < rounds; ++r) {
        // The client kept from the round before is destroyed first, so its service is gone before
        // anything is measured.
        s.kept.reset();
        // Even rounds run start, reference, first recognition; odd rounds run them the other way
        // round. With two rounds each client measurement goes once first and once last, so warming
        // file caches do not favour one of them.
        if (r % 2 == 0) {
            s.kept = oursStart(r);
            // The assignment on its own would be too late: the new client would be built and
            // measured before the old one was destroyed. The same holds for the reset in the other
            // branch.
            s.kept.reset();
            reference(r);
            s.kept = oursFirst(r);
        } else {
            s.kept = oursFirst(r);
            s.kept.reset();
            reference(r);
            s.kept = oursStart(r);
        }
    }
    std::vector<double> startRatio, firstRatio, beforeRatio;
    for (int r = 0; r < rounds; ++r) {
        // Each sample is divided by the reference of its own round, so a machine that slows down
        // between rounds affects both sides of the ratio.
        startRatio.push_back(s.oursStart[r] / s.refReady[r]);
        firstRatio.push_back(s.oursFirst[r] / s.refFirst[r]);
        beforeRatio.push_back(s.beforeServe[r] / s.refReady[r]);
    }
    note("start ratios {}; first recognition ratios {}", list(startRatio), list(firstRatio));
    // The median of the ratios is judged, not the ratio of the medians in the row. Times of 10 and
    // 30 against 10 and 20 give ratios 1.0 and 1.5, so 1.25, while the medians 20 and 15 would
    // give 1.33.
    const double m1 = mid(startRatio), m2 = mid(firstRatio);
    row(fmt::format("click \"启动识别服务\" → Running (StartPix2Text, models present), time vs bare `serve` → GET / "
                    "(median of {})", rounds),
        secs(mid(s.oursStart)), secs(mid(s.refReady)), m1, "<= 1.05", m1 <= 1.05);
    rowDiagnostic("StartPix2Text: its Python runs before `serve` starts, time vs the bare serve start",
                  secs(mid(s.beforeServe)), secs(mid(s.refReady)), mid(beforeRatio));
    row(fmt::format("first recognition after launch, service down (RecognizeClipboardImage), time vs bare serve + "
                    "`curl -F` (median of {})", rounds),
        secs(mid(s.oursFirst)), secs(mid(s.refFirst)), m2, "<= 1.10", m2 <= 1.10);
    return s;
}

void warmRow(Client& c, const fs::path& png, int count) {
    const char* metric = "warm recognition (RecognizeClipboardImage), time vs `curl -F` to the same service";
    const int64_t port = c.runner.Status().port;
    if (c.runner.Status().status != kStateRunning || port <= 0) {
        // A missing service costs only this row; the PDF and batch rows still run, since they
        // create clients of their own.
        rowNotMeasured(metric, "<= 1.05", "the client's service is not running after the start rows");
        return;
    }
    const auto clip = [&] {
        const auto start = Clock::now();
        auto [result, err] = c.service.RecognizeClipboardImage();
        const double took = secondsSince(start);
        if (err) die("a warm recognition failed: " + err->text());
        expectReading(result.Text, "RecognizeClipboardImage");
        return took;
    };
    // The same request without the service layer and the clipboard around it. Comparing it with
    // clip() shows how much of the time those two add.
    const auto runner = [&] {
        const auto start = Clock::now();
        const Recognition got = c.runner.RecognizeImage(png.string());
        const double took = secondsSince(start);
        if (got.error) die("RecognizeImage failed: " + got.error->text());
        expectReading(got.text, "RecognizeImage");
        return took;
    };
    (void)curlOnce(png, port);
    (void)clip();
    (void)runner();
    // The first call of each kind was made above and dropped, so one-time costs of a first request
    // stay out of the samples.
    std::vector<double> ours, ref, bare, ratio, bareRatio;
    for (int i = 0; i < count; ++i) {
        // Each of the three goes first, second and third in turn.
        double o = 0, r = 0, b = 0;
        for (int k = 0; k < 3; ++k) {
            // The sum modulo 3 rotates the order: turn 0 runs clipboard, curl, runner; turn 1
            // curl, runner, clipboard; turn 2 runner, clipboard, curl. A count divisible by 3
            // gives every kind each place equally often.
            switch ((i + k) % 3) {
                case 0: o = clip(); break;
                case 1: r = curlOnce(png, port); break;
                default: b = runner(); break;
            }
        }
        ours.push_back(o);
        ref.push_back(r);
        bare.push_back(b);
        // All three times of a turn were taken one after another, so both ratios compare
        // neighbours in time.
        ratio.push_back(o / r);
        bareRatio.push_back(b / r);
    }
    note("warm: clipboard {} ms; RecognizeImage {} ms; curl -F {} ms",
         list([&] { std::vector<double> v; for (double x : ours) v.push_back(x * 1e3); return v; }()),
         list([&] { std::vector<double> v; for (double x : bare) v.push_back(x * 1e3); return v; }()),
         list([&] { std::vector<double> v; for (double x : ref) v.push_back(x * 1e3); return v; }()));
    const double m = mid(ratio);
    row(fmt::format("{} (median of {})", metric, count), fmt::format("{:.0f} ms", mid(ours) * 1e3),
        fmt::format("{:.0f} ms", mid(ref) * 1e3), m, "<= 1.05", m <= 1.05);
    rowDiagnostic("warm recognition through the runner alone (RecognizeImage), time vs `curl -F`",
                  fmt::format("{:.0f} ms", mid(bare) * 1e3), fmt::format("{:.0f} ms", mid(ref) * 1e3), mid(bareRatio));
}

// The argument list the client's conversion runs for `pdf` (p2t/pdf_convert.cpp), checked against the
// line it logged: the reference runs exactly what the client ran.
std::vector<std::string> predictArgs(const std::string& python, const std::string& pdf, const std::string& outputRoot,
                                     const std::string& logged) {
    // The PDF path and output folder come from the client's own helper, so the reference reads and
    // writes the same places.
    auto target = conversionTarget(pdf, outputRoot);
    if (!target) die("conversionTarget: " + target.error().text());
    std::vector<std::string> args{"-m", "pix2text.cli", "predict", "-l", "en,ch_sim", "--file-type", "pdf",
                                  "-i", target.value().pdf, "-o", target.value().outputDir, "--log-level", "INFO"};
    // Any difference in arguments, order or quoting stops the benchmark, so a change to the
    // client's command has to be repeated in the list above.
    if (quoteCommand(python, args) != logged) {
        die("the client ran another command than the reference would:\n  client:    " + logged + "\n  reference: " +
            quoteCommand(python, args));
    }
    // Added only after the comparison, because quoteCommand takes the program separately while a
    // spawn needs it as the first argument.
    args.insert(args.begin(), python);
    return args;
}

void pdfRow(const std::string& python, const std::vector<std::string>& env, const fs::path& dir, const fs::path& pdf,
            int rounds) {
    const std::string outRoot = (dir / "pdf-out").string();
    // Shared by both lambdas: the client's first run fills it from its log, and the reference runs
    // read it.
    std::vector<std::string> argv;
    std::vector<double> ours, ref, ratio, before;
    const auto oursRun = [&](int round) {
        // Local to the lambda, so the client is shut down before the bare command is timed.
        Client c;
        const double t0 = c.now();
        auto [result, err] = c.service.ConvertPDF(pdf.string(), outRoot, "en,ch_sim");
        const double t1 = c.now();
        if (err) die("ConvertPDF failed: " + err->text());
        const std::string md = readAll(result.Markdown);
        // Each page must contribute its formula exactly once, so a lost or repeated page fails.
        // The word may occur more often than once per page.
        if (count(md, kFormula) != 3 || count(md, kWord) < 3) die("ConvertPDF's Markdown is not the 3 pages':\n" + md);
        std::string predict, what;
        double predictAt = t1;
        for (const auto& r : c.commands(t0, t1)) {
            if (r.line.find("\"predict\"") != std::string::npos) {
                predict = r.line;
                predictAt = r.start;
            }
            what += fmt::format("\n      +{:6.2f} s  {:6.2f} s  [{}] {}", r.start - t0, r.took, r.scope,
                                shortCommand(r.line, python));
        }
        if (predict.empty()) die("ConvertPDF logged no predict command");
        // Built and checked against the log in the first round only; later rounds reuse it.
        if (argv.empty()) argv = predictArgs(python, pdf.string(), outRoot, predict);
        ours.push_back(t1 - t0);
        before.push_back(predictAt - t0);
        note("round {}: ConvertPDF {:.2f} s, {:.2f} s of it before predict started:{}", round, t1 - t0, predictAt - t0, what);
    };
    const auto refRun = [&](int round) {
        // The output folder is the argument after "-o". An empty `argv`, as when the reference ran
        // before the client, ends here with a message.
        const auto o = std::find(argv.begin(), argv.end(), "-o");
        if (o == argv.end() || o + 1 == argv.end()) die("the predict command names no output folder");
        const fs::path md = fs::path(*(o + 1)) / "output.md";
        // The client wrote to this same folder. Without the removal its Markdown could pass the
        // check below even if the bare command had written nothing. Removing a file that is not
        // there is no error.
        fs::remove(md);
        ref.push_back(runIn(argv, env, appDataDir(), (dir / "bare-predict.log").string()));
        const std::string text = readAll(md);
        if (count(text, kFormula) != 3) die("the bare predict's Markdown is not the 3 pages':\n" + text);
        note("round {}: bare predict {:.2f} s", round, ref.back());
    };
    // The reference needs the client's command first: round 0 runs the client first.
    alternate(rounds, oursRun, refRun);
    for (std::size_t i = 0; i < ours.size(); ++i) ratio.push_back(ours[i] / ref[i]);
    const double m = mid(ratio);
    note("PDF ratios {}", list(ratio));
    row(fmt::format("one PDF, 3 pages (ConvertPDF), time vs the bare `predict` it ran (median of {})", rounds),
        secs(mid(ours)), secs(mid(ref)), m, "<= 1.05", m <= 1.05);
    // This ratio is taken from the two medians, unlike the judged one above, which is the median
    // of the per-round ratios.
    rowDiagnostic("ConvertPDF: its Python runs before `predict` starts, time vs the bare predict", secs(mid(before)),
                  secs(mid(ref)), mid(before) / mid(ref));
}

void batchRow(const std::string& python, const std::vector<std::string>& env, const fs::path& dir,
              const std::vector<std::string>& pdfs, int rounds) {
    const std::string outRoot = (dir / "batch-out").string();
    std::vector<double> ours, ref;
    fs::path script;
    // `before` and `logged` keep the values of the last round only; the row's text quotes them
    // beside medians over all rounds.
    double before = 0;
    std::size_t logged = 0;
    const auto oursRun = [&](int round) {
        Client c;
        const double t0 = c.now();
        auto started = c.service.StartBatchConvert(pdfs, outRoot, "en,ch_sim");
        if (started.second) die("the batch did not start: " + started.second->text());
        const auto limit = Clock::now() + std::chrono::minutes(30);
        BatchStatus status;
        // StartBatchConvert returns while the work goes on, so the end is found by polling. The 20
        // ms step can add about that much to the measured time.
        for (;;) {
            status = c.service.GetBatchStatus();
            if (!status.Running) break;
            if (Clock::now() > limit) die("the batch is still running after 30 minutes");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const double t1 = c.now();
        if (status.Done != static_cast<int64_t>(pdfs.size())) {
            die(fmt::format("the batch converted {} of {}: {}", status.Done, pdfs.size(), status.Message));
        }
        for (const BatchItem& item : status.Items) {
            // One page per PDF means one formula per Markdown file. An item without a file reads
            // as empty and fails here too.
            if (count(readAll(item.Markdown), kFormula) != 1) die("the batch's Markdown of " + item.PDF + " is wrong");
        }
        std::vector<std::string> predicts;
        double firstPredict = t1;
        for (const auto& r : c.commands(t0, t1)) {
            if (r.line.find("\"predict\"") == std::string::npos) continue;
            firstPredict = std::min(firstPredict, r.start);
            predicts.push_back(r.line);
        }
        // The counts must agree because the script below pairs PDF i with logged command i. A
        // batch run in another order would be caught by the comparison in predictArgs.
        if (predicts.size() != pdfs.size()) die(fmt::format("the batch logged {} predict commands", predicts.size()));
        if (script.empty()) {
            script = dir / "batch-replay.sh";
            // The stream closes at the end of this block, so the script is complete on disk before
            // the reference run hands it to sh.
            std::ofstream out(script);
            for (std::size_t i = 0; i < pdfs.size(); ++i) {
                std::string line;
                for (const auto& a : predictArgs(python, pdfs[i], outRoot, predicts[i])) {
                    if (!line.empty()) line += ' ';
                    line += shellQuote(a);
                }
                // The first failing command ends the script with status 1, which runIn treats as
                // an error. A partly failed replay can therefore not pass as a fast one.
                out << line << " >/dev/null 2>&1 || exit 1\n";
            }
        }
        ours.push_back(t1 - t0);
        before = firstPredict - t0;
        logged = c.commands(t0, t1).size();
        note("round {}: batch of {} {:.2f} s ({:.2f} s before its first predict; {} commands logged)", round, pdfs.size(),
             t1 - t0, firstPredict - t0, c.commands(t0, t1).size());
    };
    const auto refRun = [&](int round) {
        // The script exists only after the client's first batch, so the client has to go first
        // here as well.
        ref.push_back(runIn({"sh", script.string()}, env, appDataDir(), (dir / "batch-replay.log").string()));
        note("round {}: the same {} predict commands from sh {:.2f} s", round, pdfs.size(), ref.back());
    };
    alternate(rounds, oursRun, refRun);
    rowReport(fmt::format("batch of {} one-page PDFs (StartBatchConvert), time vs the same {} predict commands from sh "
                          "(ours: {:.1f} s before its first predict, {} Python runs logged)",
                          pdfs.size(), pdfs.size(), before, logged),
              secs(mid(ours)), secs(mid(ref)), fmt::format("{:.2f}", mid(ours) / mid(ref)));
}

struct Scratch {
    fs::path root;
    Scratch() {
        // Read when the object is built, which must be before main points TMPDIR into this very
        // folder.
        const char* base = std::getenv("TMPDIR");
        // The process number keeps two benchmarks running at the same time in separate folders.
        root = fs::path(base && *base ? base : "/tmp") / fmt::format("vellumo-real-toolkit-bench-{}", ::getpid());
        fs::create_directories(root / "tmp");
    }
    ~Scratch() {
        // The variable only has to exist; even an empty value keeps the folder.
        if (std::getenv("VELLUMO_BENCH_KEEP")) return;
        std::error_code ignored;
        // The overload with an error code does not report a failed removal by throwing, which in a
        // destructor would end the program.
        fs::remove_all(root, ignored);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) die("usage: real_toolkit_bench INPUTS (clip.png, three.pdf, batch/*.pdf)");
    // Made absolute because the spawned commands run in the client's data folder, where a relative
    // path would point elsewhere.
    const fs::path inputs = fs::absolute(argv[1]);
    const char* exe = std::getenv("VELLUMO_PYTHON_EXE");
    if (!exe || !*exe) die("VELLUMO_PYTHON_EXE names no interpreter");
    if (endpoints().modelSources.empty()) die("VELLUMO_MODEL_SOURCES names no model source");
    const std::string python = exe;
    const int rounds = envInt("VELLUMO_BENCH_ROUNDS", 2);

    // Declared before everything that writes into it, so it is destroyed last and the folder
    // outlasts the clients and services.
    Scratch scratch;
    ::setenv("LOCALAPPDATA", (scratch.root / "local").c_str(), 1);
    ::setenv("TMPDIR", (scratch.root / "tmp").c_str(), 1);
    const fs::path png = inputs / "clip.png";
    std::vector<std::string> batch;
    for (const auto& e : fs::directory_iterator(inputs / "batch")) batch.push_back(e.path().string());
    // A directory is listed in no particular order; sorting makes each run convert the same files
    // in the same sequence.
    std::sort(batch.begin(), batch.end());
    if (!fs::exists(png) || !fs::exists(inputs / "three.pdf") || batch.empty()) die("inputs missing in " + inputs.string());

    // A clipboard that always holds the same PNG.
    putClipboardStandInOnPath(scratch.root / "tools", png);

    // Built after the variables above are set, since it copies the environment as it stands. Taken
    // earlier, the bare commands would use other folders than the client.
    const std::vector<std::string> env = toolkitEnv();
    const auto started = Clock::now();
    importRow(python, env, scratch.root, 2);
    // Must come before the rows below, which measure with the models in place. It would also stop
    // the benchmark if an earlier step had already fetched them.
    fetchModels(python);
    StartRows s = startRows(python, env, scratch.root, png, rounds);
    // `kept` is never null here: at least one round has run, and every round ends by storing a
    // client.
    warmRow(*s.kept, png, envInt("VELLUMO_BENCH_WARM", 15));
    // Stops the last service, so it does not compete with the conversions that follow.
    s.kept.reset();
    pdfRow(python, env, scratch.root, inputs / "three.pdf", rounds);
    batchRow(python, env, scratch.root, batch, envInt("VELLUMO_BENCH_BATCH_ROUNDS", 1));
    note("real toolkit bench: {:.0f} s in all", secondsSince(started));
}
