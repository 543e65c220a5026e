// The recognition service's life cycle and requests, against the fake interpreter and the fake
// Pix2Text service.

#include <cstring>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "p2t/service_process.h"
#include "p2t_fixture.h"

namespace vellumo::testing {
namespace {

using namespace std::chrono_literals;

// Distinct ports per test: ctest runs tests side by side.
constexpr int64_t kBasePort = 21300;

// Adds nothing to the fixture, so these tests run with its default timings; ShortWindowTest below
// overrides them where a test has to wait out the whole window.
class ServiceTest : public FakeRuntimeTest {};

// Holds the preferred port first, so the runner has to move on, then follows the port it chose
// through the status, the logged command line and the service's own output. With 21300 taken, the
// reported port must be 21301 or higher.
TEST_F(ServiceTest, StartsOnTheNextFreePortAndStopLeavesNoProcessOfTheTree) {
    p2t()["serve"]["child"] = true;  // the HTTP server runs in a child, like the real package
    saveState();
    const int64_t preferred = kBasePort;
    // Held until the test ends, so the preferred port is still taken when the second Start asks
    // for it.
    PortHolder busy(static_cast<int>(preferred));
    ASSERT_TRUE(busy.held());

    // A MaybeError is true when it holds an error, so ASSERT_FALSE demands success here and at the
    // Stop calls below.
    ASSERT_FALSE(runner_->Start(preferred));
    const ServiceState running = runner_->Status();
    EXPECT_EQ(running.status, kStateRunning);
    EXPECT_GT(running.port, preferred);
    EXPECT_TRUE(isReady(running.port));

    // The log shows each argument in its own quotes after "> ". The last one is the port actually
    // chosen, not the preferred one, so the expected text can be built only after Start has
    // returned.
    const auto command = fmt::format("> \"{}\" \"-m\" \"pix2text.cli\" \"serve\" \"-l\" \"en,ch_sim\" \"-H\" "
                                     "\"127.0.0.1\" \"-p\" \"{}\"",
                                     python_, running.port);
    EXPECT_EQ(count(log_, kServiceScope, command), 1);
    EXPECT_EQ(count(log_, kServiceScope, fmt::format("INFO:     Uvicorn running on http://127.0.0.1:{} (Press CTRL+C to quit)", running.port)), 1);

    // A second Start while it answers starts nothing and logs nothing.
    const auto logged = log_.lines().size();
    // A launch would log at least its command line, so an unchanged line count shows that the
    // running service was reused.
    ASSERT_FALSE(runner_->Start(preferred));
    EXPECT_EQ(log_.lines().size(), logged);
    EXPECT_EQ(servicePids().size(), 2u);  // parent and child

    // Stopping has to take down the child as well as the parent. The port is probed through the
    // saved state because Status reports port 0 once the service is stopped.
    EXPECT_FALSE(runner_->Stop());
    const ServiceState stopped = runner_->Status();
    EXPECT_EQ(stopped.status, kStateStopped);
    EXPECT_EQ(stopped.port, 0);
    EXPECT_TRUE(noServiceProcessRuns());
    EXPECT_FALSE(isReady(running.port));
}

// Tests the port search alone, without a runner. The search includes the preferred port itself and
// counts upwards from there.
TEST(FreePort, TheFirstFreeFromThePreferredOneAndNeverThePortRangesEnd) {
    PortHolder taken(kBasePort + 500);
    ASSERT_TRUE(taken.held());
    // valueOr(0) turns a failed search into 0, which matches no expected port. Here 21800 is held,
    // so the answer must be 21801; the next line asks for a free port, 21802, and must get that
    // very port back.
    EXPECT_EQ(findAvailablePort(kBasePort + 500).valueOr(0), kBasePort + 501);
    EXPECT_EQ(findAvailablePort(kBasePort + 502).valueOr(0), kBasePort + 502);
    // Zero or less starts at the service's own port.
    EXPECT_GE(findAvailablePort(0).valueOr(0), kDefaultServicePort);
    // At least, not equal: the default port may be in use on the machine that runs the test, and
    // the search then ends higher.
    EXPECT_GE(findAvailablePort(-5).valueOr(0), kDefaultServicePort);

    // 65535 itself is never tried: with 65534 taken nothing is left.
    PortHolder last(65534);
    // If the port cannot be held, nothing guarantees that it stays taken during the search, so the
    // rest of the test would prove nothing.
    if (!last.held()) GTEST_SKIP() << "port 65534 is in use on this machine";
    auto none = findAvailablePort(65534);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no available port");
    // Starting at 65535 leaves no candidate at all, so this fails although the test does not hold
    // that port.
    EXPECT_FALSE(findAvailablePort(65535));
}

// A Stop before any Start is a success, not an error, and leaves the state at stopped with port 0.
TEST_F(ServiceTest, StopWithoutServiceIsHarmless) {
    EXPECT_FALSE(runner_->Stop());
    EXPECT_EQ(runner_->Status().status, kStateStopped);
    EXPECT_EQ(runner_->Status().port, 0);
}

// The exit code is 0, so there is no exit error to report. A clean exit before the first answer
// still counts as a failed start, with its own message followed by what the process printed.
TEST_F(ServiceTest, ServiceExitingBeforeItAnswersFailsWithItsOutput) {
    p2t()["serve"]["mode"] = "exit_early";
    p2t()["serve"]["exit_code"] = 0;
    p2t()["serve"]["exit_lines"] = {"loading models", "giving up"};
    saveState();

    const MaybeError err = runner_->Start(kBasePort + 10);
    ASSERT_TRUE(err);
    const std::string& text = err->text();
    // ASSERT and not EXPECT, because the prefix ends with the newline at which the next step cuts
    // the message; what follows it is the collected output.
    ASSERT_TRUE(text.starts_with("Pix2Text 服务启动失败: Pix2Text 服务已退出\n")) << text;
    const std::string output = text.substr(text.find('\n') + 1);
    // Both on standard error, in order; the standard output line may land anywhere among them.
    const auto loading = output.find("loading models\n"), givingUp = output.find("giving up");
    EXPECT_NE(loading, std::string::npos) << output;
    // npos is the largest size_t, so the order check below would pass if "giving up" were missing.
    // This check rules that out.
    EXPECT_NE(givingUp, std::string::npos) << output;
    EXPECT_LT(loading, givingUp) << output;
    // The fake's standard output line repeats its arguments. The match ends before the port number
    // because the runner may have moved on to a later port.
    EXPECT_NE(output.find("serve -l en,ch_sim -H 127.0.0.1 -p "), std::string::npos) << output;
    EXPECT_EQ(runner_->Status().status, kStateStopped);
    // The output names no missing module, so there is nothing to install and no further attempt is
    // made.
    EXPECT_FALSE(contains(log_, "次重试启动服务"));
}

// With a non-zero exit code the exit error takes the place of the "has exited" message of the test
// above, and stays reachable as the cause.
TEST_F(ServiceTest, ExitErrorIsWrappedWhenTheServiceFails) {
    p2t()["serve"]["mode"] = "exit_early";
    p2t()["serve"]["exit_code"] = 3;
    saveState();
    const MaybeError err = runner_->Start(kBasePort + 20);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text().starts_with("Pix2Text 服务启动失败: exit status 3\n")) << err->text();
    // The cause is dereferenced on the next line, so a null one must end the test here. It holds
    // the bare exit status, without the prefix and the process output that the outer text adds.
    ASSERT_NE(err->cause(), nullptr);
    EXPECT_EQ(err->cause()->text(), "exit status 3");
}

// The first process fails and names cv2, the runner installs the matching package, and the second
// attempt succeeds. The caller of Start sees only the success; the log and the recorded process
// ids show the detour.
TEST_F(ServiceTest, MissingModuleNamedByTheFirstAttemptIsInstalledAndTheNextAttemptRunsAFreshProcess) {
    p2t()["serve"]["fail_first"] = 1;
    // The count is kept in a file because each attempt is a new process and could not remember it
    // otherwise.
    p2t()["serve"]["fail_count_file"] = file("serve_runs");
    p2t()["serve"]["exit_code"] = 1;
    p2t()["serve"]["exit_lines"] = {"Traceback (most recent call last):", "ModuleNotFoundError: No module named 'cv2'"};
    saveState();

    ASSERT_FALSE(runner_->Start(kBasePort + 30));
    EXPECT_EQ(runner_->Status().status, kStateRunning);
    // Attempts are numbered from 1 and the first one logs no retry line, so one retry shows as
    // number 2 and there must be no number 3.
    EXPECT_EQ(count(log_, kServiceScope, "正在第 2 次重试启动服务"), 1);
    EXPECT_FALSE(contains(log_, "正在第 3 次重试启动服务"));
    // The module is called cv2 but the package is opencv-python, so the name has to be mapped
    // before it reaches pip.
    EXPECT_TRUE(contains(log_, "\"install\" \"--upgrade\" \"opencv-python\""));
    std::istringstream runs(readText(file("serve_runs")));
    // The file holds one process id per run, and a set drops repeats, so two entries mean two
    // different processes.
    std::set<long> pids{std::istream_iterator<long>(runs), std::istream_iterator<long>()};
    EXPECT_EQ(pids.size(), 2u) << "each attempt has its own process";
}

// Each installation succeeds, yet the next process reports the same module again. The limit on
// attempts ends this loop: one first try and three retries.
TEST_F(ServiceTest, FourAttemptsThatEachNameAMissingModuleReturnTheLastError) {
    p2t()["serve"]["mode"] = "exit_early";
    p2t()["serve"]["exit_code"] = 1;
    p2t()["serve"]["exit_lines"] = {"ModuleNotFoundError: No module named 'yaml'"};
    saveState();

    const MaybeError err = runner_->Start(kBasePort + 40);
    ASSERT_TRUE(err);
    // The last exit error comes back without the "start failed" prefix that the single-attempt
    // failures above carry, followed by the process output.
    EXPECT_TRUE(err->text().starts_with("exit status 1\n")) << err->text();
    EXPECT_NE(err->text().find("No module named 'yaml'"), std::string::npos);
    // Attempt 1 has no retry line, so four attempts leave exactly the lines for 2, 3 and 4, once
    // each.
    for (int attempt : {2, 3, 4}) EXPECT_EQ(count(log_, kServiceScope, fmt::format("正在第 {} 次重试启动服务", attempt)), 1);
    EXPECT_FALSE(contains(log_, "正在第 5 次重试启动服务"));
    EXPECT_EQ(runner_->Status().status, kStateStopped);
}

// When pip itself fails, another attempt would meet the same missing module, so Start returns the
// installation error and makes no retry.
TEST_F(ServiceTest, FailedModuleInstallationEndsTheStartAtOnce) {
    p2t()["serve"]["mode"] = "exit_early";
    p2t()["serve"]["exit_code"] = 1;
    p2t()["serve"]["exit_lines"] = {"ModuleNotFoundError: No module named 'cv2'"};
    // The failure is keyed by the package name given to pip, while the error text checked below
    // names the module, cv2.
    state_["install_fails"] = {{"opencv-python", "ERROR: no matching distribution"}};
    saveState();

    const MaybeError err = runner_->Start(kBasePort + 50);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text().starts_with("安装缺失模块 cv2 失败: ")) << err->text();
    EXPECT_FALSE(contains(log_, "次重试启动服务"));
    EXPECT_EQ(runner_->Status().status, kStateStopped);
}

// Shortens the wait for the service so that a real time-out can be tested in seconds.
class ShortWindowTest : public FakeRuntimeTest {
    StartTimings timings() const override {
        // Four seconds at one poll per 50 ms give about 80 polls at most. The attempts stay at the
        // four that the ServiceTest cases see.
        return {.readyWindow = 4s, .pollInterval = 50ms, .attempts = 4};
    }
};

// The root page is set to give another message than the expected one, so an open port with some
// answer must not pass for readiness. After the window the parent and its child are both killed.
TEST_F(ShortWindowTest, ServiceThatNeverAnswersTimesOutAndIsKilled) {
    p2t()["serve"]["root"] = "other_message";
    p2t()["serve"]["child"] = true;
    saveState();

    const MaybeError err = runner_->Start(kBasePort + 60);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text().starts_with("Pix2Text 服务启动超时\n")) << err->text();
    EXPECT_EQ(runner_->Status().status, kStateStopped);
    EXPECT_TRUE(noServiceProcessRuns());
}

// The real service loads its models before it listens; when the toolkit has given up on one, the
// start says so at once, whether the process then exits or hangs on, and tries no second process.
TEST_F(ServiceTest, AModelTheToolkitCouldNotFetchEndsTheStartAtOnce) {
    // Kept in a variable because the error must quote this very line after its prefix.
    const std::string gaveUp =
        "WARNING: Model download did not create files in /data/pix2text/1.1/mfd-1.5-onnx";
    struct Case {
        const char* mode;
        int64_t port;
    };
    // Both ways a process can go on after giving up are tried: it exits, or it stays alive without
    // becoming ready. In the second case the runner has to end it itself. Each case has its own
    // port range.
    for (const Case& tc : {Case{"exit_early", kBasePort + 600}, Case{"never_ready", kBasePort + 610}}) {
        SCOPED_TRACE(tc.mode);
        p2t()["serve"]["mode"] = tc.mode;
        p2t()["serve"]["exit_code"] = 0;
        // The lines lead from the attempt over the failed source to the final verdict. Only the
        // last one decides; the test after this one shows that a failed source alone does not.
        p2t()["serve"]["loading_lines"] = {"INFO: Attempting to download from https://hf-mirror.com",
                                           "WARNING: Snapshot download failed via https://hf-mirror.com: offline",
                                           gaveUp};
        saveState();
        {
            // Other threads may append to the log, so its entries are cleared under its mutex.
            // Without the clearing, lines of the first case would count in the checks of the
            // second.
            std::lock_guard lock(log_.mu);
            log_.entries.clear();
        }

        const MaybeError err = runner_->Start(tc.port);  // the default 300-s window: a wait would time out the test
        ASSERT_TRUE(err);
        EXPECT_TRUE(err->text().starts_with("Pix2Text 模型缺失且无法下载，服务无法加载模型: " + gaveUp + "\n"))
            << err->text();
        // The rest of the output follows the quoted line, so the reason for the failed download
        // reaches the caller too.
        EXPECT_NE(err->text().find("Snapshot download failed via"), std::string::npos) << err->text();
        EXPECT_FALSE(contains(log_, "次重试启动服务"));
        EXPECT_EQ(runner_->Status().status, kStateStopped);
        EXPECT_TRUE(noServiceProcessRuns());
    }
}

// One source failing is not the end: the toolkit goes on to the next, so the start keeps waiting.
TEST_F(ShortWindowTest, ASingleFailedModelSourceIsNotTakenForMissingModels) {
    p2t()["serve"]["mode"] = "never_ready";
    // The same kind of warning as in the test above, but without the line saying that no files
    // were created.
    p2t()["serve"]["loading_lines"] = {"WARNING: Snapshot download failed via https://huggingface.co: offline"};
    saveState();
    const MaybeError err = runner_->Start(kBasePort + 620);
    ASSERT_TRUE(err);
    // A time-out, not the missing-models error, shows that the start waited for the whole window.
    EXPECT_TRUE(err->text().starts_with("Pix2Text 服务启动超时\n")) << err->text();
}

// The process is still alive here but its root page fails. Status does more than report: the call
// that finds this out also ends the process and resets the port.
TEST_F(ServiceTest, StatusTurnsStoppedWhenTheServiceStopsAnsweringAndLetsNoProcessRun) {
    ASSERT_FALSE(runner_->Start(kBasePort + 70));
    ASSERT_EQ(runner_->Status().status, kStateRunning);

    // Changed while the service is running, so the fake has to take up the new behaviour at its
    // next request.
    p2t()["serve"]["root"] = "error";
    saveState();
    const ServiceState state = runner_->Status();
    EXPECT_EQ(state.status, kStateStopped);
    EXPECT_EQ(state.port, 0);
    EXPECT_TRUE(noServiceProcessRuns());
    // A second call finds nothing to probe and must not bring the service back.
    EXPECT_EQ(runner_->Status().status, kStateStopped);
}

TEST_F(ServiceTest, AStopIsNotHeldUpByAStatusProbeUnderWay) {
    ASSERT_FALSE(runner_->Start(kBasePort + 72));
    // The next probe is answered late, though within the probe's own time-out.
    p2t()["serve"]["root_delay"] = 0.6;
    // Two marker files frame the probe: one appears when the service receives it, the other when
    // it has answered, 0.6 s later. Between the two the probe is known to be under way.
    p2t()["serve"]["root_seen"] = file("root-seen");
    p2t()["serve"]["root_answered"] = file("root-answered");
    saveState();
    // launch::async forces a thread of its own. A deferred call would run only at get(), and the
    // wait below for the probe would run out.
    auto status = std::async(std::launch::async, [&] { return runner_->Status(); });
    ASSERT_TRUE(eventually([&] { return fs::exists(file("root-seen")); })) << "the status probe reaching the service";

    EXPECT_FALSE(runner_->Stop());
    // A Stop that waited for the probe would come back only after the service had answered it.
    EXPECT_FALSE(fs::exists(file("root-answered"))) << "the Stop waited for the probe of another caller";
    // The result is not checked, as it depends on how the probe and the Stop overlapped. The next
    // Status call is the one that counts.
    status.get();
    EXPECT_EQ(runner_->Status().status, kStateStopped);
    EXPECT_TRUE(noServiceProcessRuns());
}

// A late probe answer alone must not cost a running recognition its service. Status has to weigh
// the missed probe against the request that is still waiting.
TEST_F(ServiceTest, ABusyServiceMissingAProbeIsKeptWhileARecognitionWaitsOnIt) {
    ASSERT_FALSE(runner_->Start(kBasePort + 75));
    const int64_t port = runner_->Status().port;
    // While it works on an image the service answers the probe later than the probe waits.
    p2t()["serve"]["busy_root_delay"] = 1.5;
    // The answer takes 3 s, twice the 1.5 s by which the probe is delayed, so the recognition is
    // still waiting when the late probe is judged.
    p2t()["answer"] = {{"status", 200}, {"body", "{\"results\": \"x^2\"}"}, {"delay", 3}};
    // The fake writes this file when the request arrives, so its existence tells the test that the
    // service is now busy.
    p2t()["record"] = file("request.json");
    saveState();
    const std::string image = file("a.png");
    writeText(image, "png");
    auto recognition = std::async(std::launch::async, [&] { return runner_->RecognizeImage(image); });
    ASSERT_TRUE(eventually([&] { return fs::exists(file("request.json")); })) << "the request reaching the service";

    const ServiceState during = runner_->Status();
    EXPECT_EQ(during.status, kStateRunning);
    EXPECT_EQ(during.port, port);
    // Start also meets a service that is slow to answer, and must succeed by keeping it. A
    // replacement would show as a second process id below.
    EXPECT_FALSE(runner_->Start(kBasePort + 75));  // no replacement either
    EXPECT_EQ(servicePids().size(), 1u);

    // get() waits for the recognition to finish; from here on the service is idle and a failed
    // probe is no longer excused.
    const Recognition r = recognition.get();
    ASSERT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(r.text, "x^2");
    EXPECT_EQ(runner_->Status().status, kStateRunning);

    // Idle and no longer answering: let go as before.
    p2t()["serve"]["root"] = "error";
    saveState();
    EXPECT_EQ(runner_->Status().status, kStateStopped);
    EXPECT_TRUE(noServiceProcessRuns());
}

// shutdown is final, unlike Stop: starts already waiting must end without leaving a process, and
// later ones are refused. Eight rounds with shifting delays let the shutdown meet a start at
// different stages.
TEST_F(ServiceTest, StartsRacingAShutdownLeaveNoServiceBehind) {
    for (int round = 0; round < 8; ++round) {
        // A fresh runner per round, because one that was shut down refuses to start again.
        auto runner = std::make_unique<Pix2TextRunner>(*runtime_, timings());
        // Some starts are queued behind the first, some arrive after the shutdown began.
        std::vector<std::future<MaybeError>> starts;
        for (int i = 0; i < 3; ++i)
            starts.push_back(std::async(std::launch::async, [&] { return runner->Start(kBasePort + 130); }));
        // The delays are 0, 40, 80 and 120 ms, and the four are gone through twice.
        std::this_thread::sleep_for(std::chrono::milliseconds(40 * (round % 4)));
        runner->shutdown();
        starts.push_back(std::async(std::launch::async, [&] { return runner->Start(kBasePort + 130); }));
        // Whether a single start won or lost the race is open, so the results are dropped. The
        // waiting matters: the threads use runner by reference, and the process check needs them
        // finished.
        for (auto& s : starts) s.get();
        EXPECT_EQ(runner->Status().status, kStateStopped) << "round " << round;
        // By now the shutdown has surely ended, so this start has only one permitted outcome: the
        // error saying that the program is exiting.
        const MaybeError late = runner->Start(kBasePort + 130);
        ASSERT_TRUE(late) << "round " << round;
        EXPECT_EQ(late->text(), "程序正在退出，不再启动 Pix2Text 服务");
        EXPECT_TRUE(noServiceProcessRuns()) << "round " << round;
    }
}

// The process is killed from outside, without Stop, and the runner has to find out by itself.
TEST_F(ServiceTest, ServiceEndingByItselfReturnsTheRunnerToStopped) {
    ASSERT_FALSE(runner_->Start(kBasePort + 80));
    const auto pids = servicePids();
    // Guards the access to element 0 below. With no child configured, this one process is the
    // whole service.
    ASSERT_EQ(pids.size(), 1u);
    ::kill(static_cast<pid_t>(pids[0].second), SIGKILL);
    // The end of a process is noticed with some delay, so the state is polled and not read once.
    ASSERT_TRUE(eventually([&] { return runner_->Status().status == kStateStopped; }));
    EXPECT_EQ(runner_->Status().port, 0);
}

TEST_F(ServiceTest, ConcurrentStartsMakeOneProcess) {
    // Half a second until the service is ready keeps the first start waiting while the other two
    // arrive.
    p2t()["serve"]["ready_delay"] = 0.5;
    saveState();
    std::vector<std::future<MaybeError>> starts;
    for (int i = 0; i < 3; ++i)
        starts.push_back(std::async(std::launch::async, [&] { return runner_->Start(kBasePort + 90); }));
    // Status stays answerable while a start waits for the service.
    EXPECT_NE(runner_->Status().status, kStateRunning);
    // All three callers get success, including those that launched nothing themselves; the process
    // count below shows that they shared one service.
    for (auto& s : starts) EXPECT_FALSE(s.get());
    EXPECT_EQ(servicePids().size(), 1u);
    EXPECT_EQ(runner_->Status().status, kStateRunning);
}

// Start blocks in its own thread on a service that does not become ready. Stop must make it return
// with the "cancelled" error long before the default window ends.
TEST_F(ServiceTest, StopCancelsAStartUnderWay) {
    p2t()["serve"]["mode"] = "never_ready";
    p2t()["serve"]["child"] = true;
    saveState();
    auto start = std::async(std::launch::async, [&] { return runner_->Start(kBasePort + 100); });
    // Waits for parent and child, so that the Stop has a whole tree to take down.
    ASSERT_TRUE(eventually([&] { return servicePids().size() == 2; }));
    EXPECT_EQ(runner_->Status().status, kStateStarting);
    EXPECT_FALSE(runner_->Stop());
    const MaybeError err = start.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "Pix2Text 服务启动已取消");
    EXPECT_EQ(runner_->Status().status, kStateStopped);
    EXPECT_TRUE(noServiceProcessRuns());
}

TEST_F(ServiceTest, DestroyingTheRunnerLeavesNoServiceProcess) {
    p2t()["serve"]["child"] = true;
    saveState();
    ASSERT_FALSE(runner_->Start(kBasePort + 110));
    // Destroys the runner now, without a Stop before it, so the check below judges the destructor
    // and not the fixture's own clean-up.
    runner_.reset();
    EXPECT_TRUE(noServiceProcessRuns());
}

// The package is absent and cannot be installed, so the start ends before a service process
// exists. The preparation error comes back without the "start failed" prefix.
TEST_F(ServiceTest, PreparationFailureIsReturnedUnchanged) {
    state_["modules"] = nlohmann::json::array({"PIL", "anyio", "fastapi", "starlette", "uvicorn", "multipart"});
    state_["packages"].erase("pix2text");
    state_["install_fails"] = {{"pix2text", "ERROR: index unreachable"}};
    saveState();
    const MaybeError err = runner_->Start(kBasePort + 120);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text().starts_with("Pix2Text 安装失败: ")) << err->text();
    EXPECT_EQ(runner_->Status().status, kStateStopped);
    EXPECT_TRUE(servicePids().empty());
}

// Three starts on one runtime: the first checks, the second finds the fingerprint unchanged and
// skips the checks, the third fails on an unchanged fingerprint and therefore falls back to
// checking.
TEST_F(ServiceTest, AnUnchangedRuntimeStartsWithNoCheckAndAStartThatFailsOnItChecksAndTriesAgain) {
    // The packages folder beside the interpreter, as the real layout has one: the fingerprint's source.
    const fs::path site = fs::path(python_).parent_path().parent_path() / "lib" / "python3.12" / "site-packages";
    fs::create_directories(site / "pix2text-1.1.4.dist-info");
    writeText(site / "pix2text-1.1.4.dist-info" / "RECORD", "pix2text/__init__.py,,\n");
    const auto checkRuns = [&] {
        int n = 0;
        // Counts interpreter calls that belong to checks, adding 1 for each match. This loop takes
        // "-m" calls of modules other than the service, the next one takes "-c" and "--version";
        // they differ in the first argument, so no call counts twice.
        for (const auto& argv : fake_->calls()) n += argv.size() > 2 && argv[0] == "-m" && argv[1] != "pix2text.cli";
        for (const auto& argv : fake_->calls()) n += !argv.empty() && (argv[0] == "-c" || argv[0] == "--version");
        return n;
    };
    ASSERT_FALSE(runner_->Start(kBasePort + 130));
    EXPECT_GT(checkRuns(), 0) << "the first start checks";
    // Without this Stop the next Start would find the service answering and launch nothing.
    ASSERT_FALSE(runner_->Stop());

    fake_->clearCalls();
    ASSERT_FALSE(runner_->Start(kBasePort + 130));
    EXPECT_EQ(checkRuns(), 0) << "nothing changed since the checks passed";
    // The one remaining call is the service itself: "-m", "pix2text.cli", "serve", so index 2
    // holds the subcommand.
    ASSERT_EQ(fake_->calls().size(), 1u);
    EXPECT_EQ(fake_->calls()[0][2], "serve");
    ASSERT_FALSE(runner_->Stop());

    // A damaged file the fingerprint cannot see: the start fails, the checks run, the same attempt
    // is made again and succeeds.
    p2t()["serve"]["fail_first"] = 1;
    p2t()["serve"]["fail_count_file"] = file("serve_runs");
    p2t()["serve"]["exit_code"] = 1;
    // This error names no missing module, so the installation path of the earlier tests does not
    // apply and only the checks can lead to a second try.
    p2t()["serve"]["exit_lines"] = {"Traceback (most recent call last):", "OSError: torch/lib/libc10.so: file too short"};
    saveState();
    fake_->clearCalls();
    ASSERT_FALSE(runner_->Start(kBasePort + 130));
    EXPECT_EQ(runner_->Status().status, kStateRunning);
    EXPECT_GT(checkRuns(), 0);
    EXPECT_EQ(count(log_, kServiceScope, "服务启动失败，检查运行环境后重试"), 1);
    EXPECT_FALSE(contains(log_, "正在第 2 次重试启动服务")) << "the retry after the checks is the same attempt";
    std::vector<std::string> order;
    // Reduces the calls to the two kinds whose order matters. Other calls with more than two
    // arguments become empty strings and are erased afterwards.
    for (const auto& argv : fake_->calls())
        if (argv.size() > 2) order.push_back(argv[2] == "serve" ? "serve" : argv[2] == "check" ? "pip check" : "");
    std::erase(order, "");
    EXPECT_EQ(order, (std::vector<std::string>{"serve", "pip check", "serve"}));
}

// --- recognition requests ---

class RecognitionTest : public FakeRuntimeTest {
protected:
    // The base set-up has to run first, as the steps after it use the fixture's state and folder.
    // The record file set here is what later tests read as the request, or find absent when
    // nothing was sent.
    void SetUp() override {
        FakeRuntimeTest::SetUp();
        p2t()["record"] = file("request.json");
        saveState();
        // The name has a space and non-ASCII characters, so the multipart file name is tested with
        // both.
        image_ = file("公式 1.png");
        // The length is given because the data contains a zero byte. Without it the string would
        // end after the 8-byte PNG signature and lose the last two bytes.
        writeText(image_, std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
    }
    // Replaces the whole answer, so a reason set by an earlier call does not linger. It may be
    // called while the service is running.
    void answer(int status, std::string body, std::string reason = "") {
        p2t()["answer"] = {{"status", status}, {"body", std::move(body)}};
        if (!reason.empty()) p2t()["answer"]["reason"] = reason;
        saveState();
    }
    std::string image_;
};

// No Start comes before the request, so it must fail on the runner's own state; the absent record
// file shows that nothing reached a service.
TEST_F(RecognitionTest, WithoutARunningServiceNothingIsSent) {
    const Recognition r = runner_->RecognizeImage(image_);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "pix2text server is not running");
    EXPECT_FALSE(fs::exists(file("request.json")));
}

TEST_F(RecognitionTest, SendsTheImageAndTheFiveFieldsInOrder) {
    ASSERT_FALSE(runner_->Start(kBasePort + 130));
    answer(200, R"({"results": [{"text": "x^2"}, {"text": "y"}]})");

    const Recognition r = runner_->RecognizeImage(image_);
    ASSERT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(r.raw, R"({"results": [{"text": "x^2"}, {"text": "y"}]})");
    // The text joins the entries of "results" with newlines, while raw keeps the body unchanged.
    EXPECT_EQ(r.text, "x^2\ny");

    const auto request = nlohmann::json::parse(readText(file("request.json")));
    // The boundary is chosen by the sender, so the header is compared with the boundary the fake
    // recorded and not with a fixed text.
    EXPECT_EQ(request["content_type"], "multipart/form-data; boundary=" + request["boundary"].get<std::string>());
    // The hex value is the ten bytes written in SetUp, with the zero byte and 0xff at the end, so
    // the image must pass through unaltered.
    const nlohmann::json expected = nlohmann::json::parse(R"([
        {"name": "image", "filename": "公式 1.png", "content_type": "application/octet-stream",
         "hex": "89504e470d0a1a0a00ff"},
        {"name": "file_type", "value": "text_formula"},
        {"name": "resized_shape", "value": "768"},
        {"name": "return_text", "value": "true"},
        {"name": "embed_sep", "value": " $, $ "},
        {"name": "isolated_sep", "value": "\n$$\n,\n$$\n"}
    ])");
    // JSON arrays compare element by element, so this also fixes the order of the parts.
    EXPECT_EQ(request["fields"], expected) << request["fields"].dump(1);
    // The spaces and newlines of the separators are part of the value: " $, $ " has 6 characters,
    // and the isolated one has 4 newlines, 4 dollar signs and a comma, 9 in all.
    EXPECT_EQ(request["fields"][4]["value"].get<std::string>().size(), 6u);
    EXPECT_EQ(request["fields"][5]["value"].get<std::string>().size(), 9u);
}

// How the text is drawn from a body: a JSON string is decoded, "results" wins over "text", a list
// is joined with newlines. A body that is no JSON, or whose "results" is a number, is given back
// as it came.
TEST_F(RecognitionTest, AnswersOfEveryShape) {
    ASSERT_FALSE(runner_->Start(kBasePort + 140));
    struct Case {
        const char* body;
        const char* text;
    } cases[] = {
        {R"("\\frac{1}{2}")", "\\frac{1}{2}"},
        {R"({"text": "t", "results": "r"})", "r"},
        {R"([{"text": "a"}, {"text": "b"}])", "a\nb"},
        {"plain words", "plain words"},
        {R"({"results": 7})", R"({"results": 7})"},
    };
    for (const auto& c : cases) {
        answer(200, c.body);
        const Recognition r = runner_->RecognizeImage(image_);
        ASSERT_FALSE(r.error) << c.body;
        EXPECT_EQ(r.raw, c.body);
        EXPECT_EQ(r.text, c.text) << c.body;
    }
}

// The error joins the code and the reason phrase. The body is kept in raw for the caller, but no
// text is drawn from it, although it is valid JSON.
TEST_F(RecognitionTest, ErrorStatusGivesTheRawBodyAndTheStatusLine) {
    ASSERT_FALSE(runner_->Start(kBasePort + 150));
    answer(500, R"({"detail": "model crashed"})", "Internal Server Error");
    const Recognition r = runner_->RecognizeImage(image_);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "pix2text returned 500 Internal Server Error");
    EXPECT_EQ(r.raw, R"({"detail": "model crashed"})");
    EXPECT_EQ(r.text, "");
}

// The service is running here, so the failure comes from reading the file: the error names it and
// no request is recorded.
TEST_F(RecognitionTest, UnreadableImageIsNotSent) {
    ASSERT_FALSE(runner_->Start(kBasePort + 160));
    const Recognition r = runner_->RecognizeImage(file("missing.png"));
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->text().find("missing.png"), std::string::npos) << r.error->text();
    EXPECT_FALSE(fs::exists(file("request.json")));
}

// --- one service process on its own ---

class ServiceProcessTest : public FakeRuntimeTest {};

// Runs one process without the runner's Start around it. waitExit may return only when the output
// has been read to its end, so the last of 300 lines must already be in the output and in the log.
TEST_F(ServiceProcessTest, NoticeComesAfterEveryLineAndCarriesTheExitError) {
    p2t()["serve"]["mode"] = "exit_early";
    p2t()["serve"]["exit_code"] = 4;
    nlohmann::json lines = nlohmann::json::array();
    for (int i = 0; i < 300; ++i) lines.push_back(fmt::format("line {}", i));
    p2t()["serve"]["exit_lines"] = lines;
    saveState();

    auto proc = runner_->startServerProcess(python_, kBasePort + 170, false);
    ASSERT_TRUE(proc);
    const MaybeError exit = proc.value()->waitExit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->text(), "exit status 4");
    // The one stdout line may arrive anywhere among the stderr lines; those keep their order.
    std::vector<std::string> errLines;
    std::istringstream out(proc.value()->output());
    for (std::string line; std::getline(out, line);)
        if (!line.starts_with("serve ")) errLines.push_back(line);
    // Comparing the whole list finds a lost, doubled or swapped line anywhere among the 300.
    EXPECT_EQ(errLines, lines.get<std::vector<std::string>>());
    EXPECT_EQ(count(log_, kServiceScope, "line 299"), 1);
}

TEST_F(ServiceProcessTest, MissingInterpreterIsTheStartError) {
    auto proc = runner_->startServerProcess(file("no-such-python"), kBasePort + 180, false);
    // A Result is true when it holds a value, the reverse of MaybeError, so ASSERT_FALSE expects
    // the failure here.
    ASSERT_FALSE(proc);
    EXPECT_TRUE(contains(log_, "no-such-python"));  // the "> " line comes first
}

// The pipe is replaced by a string, so the line splitting can be tested without a process. Both
// receivers, the collector and the log function, must get the same two lines.
TEST(DrainPipe, OverlongLineIsSkippedQuietlyAndTheStreamKeepsFlowing) {
    // Three cases in one stream: a line ending in CR LF, one 10 bytes over the limit, and a last
    // line without a newline, which must still be delivered.
    std::string stream = "first\r\n" + std::string(kMaxLineBytes + 10, 'x') + "\nlast";
    std::size_t pos = 0;
    // Hands out at most n bytes and moves on. When the string is used up it returns 0, which
    // stands for the end of the stream.
    auto read = [&](char* buf, std::size_t n) -> Result<std::size_t> {
        const std::size_t k = std::min(n, stream.size() - pos);
        std::memcpy(buf, stream.data() + pos, k);
        pos += k;
        return k;
    };
    LiveLogBuffer collector;
    LogRecorder log;
    drainPipe("S", read, &collector, log.func());
    EXPECT_EQ(collector.text(), "first\nlast");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"first", "last"}));
}

}  // namespace
}  // namespace vellumo::testing
