// Starting and stopping the recognition service from the pages: task events, last error, status.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/bridge_methods.h"
#include "app/client_service.h"
#include "support/recording_shell.h"
#include "unit/p2t/p2t_fixture.h"

namespace vellumo::testing {
namespace {

class ServiceWorkflowTest : public FakeRuntimeTest {
protected:
    void SetUp() override {
        FakeRuntimeTest::SetUp();
        service_ = std::make_unique<ClientService>(*runtime_, *runner_);
        service_->attachShell(&shell_);
    }
    void TearDown() override {
        service_.reset();
        FakeRuntimeTest::TearDown();
    }
    std::vector<std::pair<std::string, std::string>> serviceEvents() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : shell_.events("task:update")) {
            EXPECT_EQ(e.payload["kind"], "服务");
            out.emplace_back(e.payload["status"], e.payload["message"]);
        }
        return out;
    }
    using Events = std::vector<std::pair<std::string, std::string>>;

    ScopedEnv display_{"DISPLAY", std::nullopt};
    ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
    RecordingShell shell_;
    std::unique_ptr<ClientService> service_;
};

TEST_F(ServiceWorkflowTest, StartsOnceThenReportsTheRunningServiceAndRestartsAHungOne) {
    auto started = service_->StartPix2Text();
    ASSERT_FALSE(started.second) << started.second->text();
    EXPECT_EQ(started.first.Pix2TextStatus, "Running");
    const int64_t port = started.first.Pix2TextPort;
    EXPECT_GE(port, kDefaultServicePort);
    EXPECT_EQ(serviceEvents(), (Events{{"running", "正在启动 Pix2Text 服务..."}, {"ready", "Pix2Text 服务已启动"}}));

    // Running and answering: one "ready" with the port, no start.
    auto again = service_->StartPix2Text();
    ASSERT_FALSE(again.second);
    EXPECT_EQ(serviceEvents().size(), 3u);
    EXPECT_EQ(serviceEvents().back(), (std::pair<std::string, std::string>{"ready", fmt::format("Pix2Text 服务运行中:{}", port)}));
    EXPECT_EQ(servicePids().size(), 1u);

    // Marked running but hung: the probe fails, a new service is started and the hung one is gone.
    const long hung = servicePids()[0].second;
    ::kill(static_cast<pid_t>(hung), SIGSTOP);
    auto restarted = service_->StartPix2Text();
    ASSERT_FALSE(restarted.second) << restarted.second->text();
    const Events events = serviceEvents();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3].first, "running");
    EXPECT_EQ(events[4], (std::pair<std::string, std::string>{"ready", "Pix2Text 服务已启动"}));
    EXPECT_EQ(servicePids().size(), 2u);
    EXPECT_TRUE(eventually([&] { return !processRuns(hung); }));
    EXPECT_EQ(restarted.first.Pix2TextStatus, "Running");
}

TEST_F(ServiceWorkflowTest, FailedStartIsTheLastErrorAndTheBridgeCallFails) {
    // Fails before a port is chosen: the service start always asks for 18898, which a test running
    // beside this one may be serving.
    state_["modules"] = nlohmann::json::array({"PIL", "anyio", "fastapi", "starlette", "uvicorn", "multipart"});
    state_["packages"].erase("pix2text");
    state_["install_fails"] = {{"pix2text", "ERROR: index unreachable"}};
    saveState();

    const BridgeMethods bridge(*service_);
    const BridgeReply reply = bridge.call("StartPix2Text", "[]");
    ASSERT_FALSE(reply.ok);
    const std::string text = Json::parse(reply.resultJson).get<std::string>();
    EXPECT_TRUE(text.starts_with("Pix2Text 安装失败: ")) << text;

    const Events events = serviceEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"running", "正在启动 Pix2Text 服务..."}));
    EXPECT_EQ(events[1], (std::pair<std::string, std::string>{"error", text}));
    const RuntimeStatus status = service_->GetStatus();
    EXPECT_EQ(status.LastError, text);
    EXPECT_EQ(status.Pix2TextStatus, "Stopped");
    EXPECT_EQ(status.Pix2TextPort, 0);
}

TEST_F(ServiceWorkflowTest, QuittingLeavesNoServiceAndRefusesLaterStarts) {
    p2t()["serve"]["child"] = true;  // the real package serves from a child process
    saveState();
    auto started = service_->StartPix2Text();
    ASSERT_FALSE(started.second) << started.second->text();
    ASSERT_EQ(servicePids().size(), 2u);

    service_->Quit();
    service_->Quit();
    EXPECT_FALSE(service_->ServiceShutdown().has_value());
    EXPECT_TRUE(noServiceProcessRuns());
    EXPECT_EQ(service_->GetStatus().Pix2TextStatus, "Stopped");

    // A start the pages send while the program quits must not bring a service back.
    auto late = service_->StartPix2Text();
    ASSERT_TRUE(late.second);
    EXPECT_EQ(late.second->text(), "程序正在退出，不再启动 Pix2Text 服务");
    EXPECT_EQ(servicePids().size(), 2u);
}

TEST_F(ServiceWorkflowTest, ThePagesShutdownStopsTheServiceAndALaterStartWorks) {
    ASSERT_FALSE(service_->StartPix2Text().second);
    const auto first = servicePids();
    ASSERT_EQ(first.size(), 1u);

    service_->Shutdown();
    EXPECT_EQ(service_->GetStatus().Pix2TextStatus, "Stopped");
    EXPECT_TRUE(noServiceProcessRuns());

    // Not a quit: the client goes on working.
    auto again = service_->StartPix2Text();
    ASSERT_FALSE(again.second) << again.second->text();
    EXPECT_EQ(again.first.Pix2TextStatus, "Running");
    EXPECT_EQ(servicePids().size(), 2u);
}

TEST_F(ServiceWorkflowTest, AStatusWithAWarmCacheStartsNoProcess) {
    const RuntimeStatus cold = service_->GetStatus();
    ASSERT_TRUE(cold.PythonReady && cold.PipReady && cold.Pix2TextReady);
    fake_->clearCalls();
    for (int i = 0; i < 5; ++i) {
        const RuntimeStatus warm = service_->GetStatus();
        EXPECT_TRUE(warm.PythonReady && warm.PipReady && warm.Pix2TextReady);
    }
    EXPECT_TRUE(fake_->calls().empty()) << fake_->calls().size() << " interpreter runs";
}

TEST_F(ServiceWorkflowTest, AnAnsweringServiceStandsInForTheInterpreterAndModuleChecks) {
    ASSERT_FALSE(service_->StartPix2Text().second);
    runtime_->invalidateReadyCache();
    fake_->clearCalls();
    const auto again = service_->StartPix2Text();
    ASSERT_FALSE(again.second);
    EXPECT_TRUE(again.first.PythonReady && again.first.PipReady && again.first.Pix2TextReady);
    // pip is not proven by the service: its check is the only interpreter run.
    const auto calls = fake_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-m", "pip", "--version"}));

    // Without a service the checks run again.
    ASSERT_FALSE(service_->StopPix2Text().second);
    runtime_->invalidateReadyCache();
    fake_->clearCalls();
    EXPECT_TRUE(service_->GetStatus().Pix2TextReady);
    EXPECT_GT(fake_->calls().size(), 1u);
}

TEST_F(ServiceWorkflowTest, StopWithoutServiceAnswersStoppedSilently) {
    const BridgeMethods bridge(*service_);
    const BridgeReply reply = bridge.call("StopPix2Text", "[]");
    ASSERT_TRUE(reply.ok) << reply.resultJson;
    const Json status = Json::parse(reply.resultJson);
    EXPECT_EQ(status["pix2textStatus"], "Stopped");
    EXPECT_EQ(status["pix2textPort"], 0);
    EXPECT_EQ(status["lastError"], "");
    EXPECT_TRUE(shell_.events("task:update").empty());
}

// The nice value of a process: the 19th field of /proc/<pid>/stat.
int niceOf(long pid) {
    const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && rest >> field; ++i) {}
    return std::stoi(field);
}

TEST_F(ServiceWorkflowTest, TheFirstStatusWarmsUpOnlyARuntimeTheChecksAcceptedAndOnlyWhenAllowed) {
    const auto warmed = [&](ClientService& s) {
        for (const auto& e : s.GetLogs())
            if (e.Line == "启动时预热识别服务") return true;
        return false;
    };
    // Never checked: nothing is known without running Python, so nothing starts.
    (void)service_->GetStatus();
    EXPECT_FALSE(warmed(*service_));

    // The packages folder beside the interpreter, and a full pass of the checks remembered.
    const fs::path site = fs::path(python_).parent_path().parent_path() / "lib" / "python3.12" / "site-packages";
    fs::create_directories(site / "pix2text-1.1.4.dist-info");
    writeText(site / "pix2text-1.1.4.dist-info" / "RECORD", "pix2text/__init__.py,,\n");
    ASSERT_FALSE(runtime_->EnsurePix2Text());

    // Turned off: the choice is kept, and no launch warms up.
    {
        ClientService off(*runtime_, *runner_);
        ASSERT_FALSE(off.SetServiceWarmUp(false));
        EXPECT_FALSE(off.GetServiceWarmUp());
        (void)off.GetStatus();
        EXPECT_FALSE(warmed(off));
        ASSERT_FALSE(off.SetServiceWarmUp(true));
    }

    // On: the next launch's first status starts it in the background; a start asked for meanwhile
    // waits for that one, and there is one service.
    p2t()["serve"]["ready_delay"] = 2;
    saveState();
    ClientService next(*runtime_, *runner_);
    RecordingShell shell;
    next.attachShell(&shell);
    fake_->clearCalls();
    EXPECT_EQ(next.GetStatus().Pix2TextStatus, "Stopped");
    EXPECT_TRUE(warmed(next));
    ASSERT_TRUE(eventually([&] { return !servicePids().empty(); }, std::chrono::seconds(30)))
        << "the warm-up to start the service";
    EXPECT_EQ(niceOf(servicePids()[0].second), 10) << "loading at a lower priority";
    const auto started = next.StartPix2Text();
    ASSERT_FALSE(started.second) << started.second->text();
    EXPECT_EQ(started.first.Pix2TextStatus, "Running");
    EXPECT_EQ(servicePids().size(), 1u);
    if (::geteuid() == 0) {  // only a privileged process may raise a priority on Linux
        EXPECT_EQ(niceOf(servicePids()[0].second), 0) << "answering at the normal priority";
    }
    for (const auto& argv : fake_->calls())
        EXPECT_TRUE(argv.size() > 1 && argv[1] == "pix2text.cli") << "no check process before serve";
    std::vector<std::string> said;
    for (const auto& e : shell.events("task:update")) said.push_back(e.payload["message"]);
    EXPECT_EQ(std::count(said.begin(), said.end(), "识别服务正在启动…"), 2) << "the warm-up, then the start that waited";
    (void)next.GetStatus();
    const auto logs = next.GetLogs();
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const CommandLog& e) { return e.Line == "启动时预热识别服务"; }), 1)
        << "once per launch";
}

}  // namespace
}  // namespace vellumo::testing
