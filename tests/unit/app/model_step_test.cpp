// The model step as the pages see it: the runtime preparation, a service start whose models are
// missing, a model pack chosen in a dialog, and the progress events' pace.

#include <gtest/gtest.h>


#include "app/bridge_methods.h"
#include "app/client_service.h"
#include "base/latest_throttle.h"
#include "support/recording_shell.h"
#include "support/runtime_fixture.h"
#include "unit/p2t/p2t_fixture.h"

namespace vellumo::testing {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// Follows the model files from a missing state to a usable one through ClientService, and checks
// the task and progress events sent to the shell on the way. The JSON in state_, once saved with
// saveState(), tells the fake runtime how the next fetch behaves, so a test changes it, saves, and
// then calls the service. tasks() and scriptRuns() boil the recorded events and commands down to
// values that can be compared. The service is made after the base fixture is set up and destroyed
// before it is torn down. The last test drives LatestThrottle alone with a hand-moved clock.
class ModelStepTest : public FakeRuntimeTest {
protected:
    // GoogleTest runs the constructor before SetUp(), so the sources are in place by the time the
    // base class sets itself up.
    ModelStepTest() { sources_.modelSources = {"http://127.0.0.1:9/mirror", "http://127.0.0.1:9/hub"}; }
    void SetUp() override {
        FakeRuntimeTest::SetUp();
        makeService();
    }
    void TearDown() override {
        // The service was built from *runtime_ and *runner_, so it goes while both still exist.
        service_.reset();
        FakeRuntimeTest::TearDown();
    }
    void makeService() {
        service_ = std::make_unique<ClientService>(*runtime_, *runner_);
        service_->attachShell(&shell_);
        // The logger comes from the service just made, so it has to be set again each time the
        // service is replaced.
        runtime_->SetLogger(service_->logFunc());
    }
    Events tasks(std::string_view kind) const {
        Events out;
        for (const auto& e : shell_.events("task:update"))
            if (e.payload["kind"] == kind) out.emplace_back(e.payload["status"], e.payload["message"]);
        return out;
    }
    int scriptRuns() const {
        int n = 0;
        // Each call adds 0 or 1. The empty() test comes first because argv[0] must not be read
        // from an empty list.
        for (const auto& argv : fake_->calls()) n += !argv.empty() && argv[0].ends_with("model_fetch.py");
        return n;
    }
    // Python's zipfile writes the pack. The partial one holds a single model file, the whole one
    // adds the cnocr and cnstd files; the import must refuse the first and take the second.
    std::string makePack(bool whole) {
        const std::string zip = file(whole ? "whole.zip" : "part.zip");
        std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
                             "z.writestr('pix2text/1.1/mfd-1.5/model.onnx', b'p' * 4096)\n";
        if (whole)
            script += "z.writestr('cnocr/2.3/densenet_lite_136-gru/model.onnx', b'p' * 2048)\n"
                      "z.writestr('cnstd/1.2/ppocr/model.onnx', b'p' * 1024)\n";
        writeText(file("mkzip.py"), script + "z.close()\n");
        EXPECT_EQ(std::system(("python3 " + file("mkzip.py") + " " + zip).c_str()), 0);
        return zip;
    }

    ScopedEnv display_{"DISPLAY", std::nullopt};
    ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
    RecordingShell shell_;
    std::unique_ptr<ClientService> service_;
};

constexpr const char* kFetching = "正在下载 Pix2Text 模型（首次较慢，详见命令日志）...";
// The events of a runtime that needs no fetch, in order. Tests with a fetch insert one more before
// the last.
const Events kReadyRuntime{{"running", "已检测到 Python，继续校验 pip / Pix2Text..."},
                           {"running", "正在初始化 pip..."},
                           {"running", "正在校验 / 安装 Pix2Text 及依赖..."},
                           {"ready", "运行环境已就绪"}};

TEST_F(ModelStepTest, TheRuntimeFetchesMissingModelsAsAStepOfItsOwn) {
    auto [status, err] = service_->EnsureRuntime();
    ASSERT_FALSE(err) << err->text();
    Events expected = kReadyRuntime;
    // Goes in just before the final "ready", giving five events with the fetch as the fourth.
    expected.insert(expected.end() - 1, {"running", kFetching});
    EXPECT_EQ(tasks("运行环境"), expected);
    const auto progress = shell_.events("model:progress");
    ASSERT_FALSE(progress.empty());
    const Json last = progress.back().payload;
    EXPECT_EQ(last["phase"], "fetch");
    EXPECT_EQ(last["doneBytes"], last["totalBytes"]) << "the last report always reaches the pages";
    // The wire record's keys, in order.
    std::vector<std::string> keys;
    for (const auto& item : last.items()) keys.push_back(item.key());
    // This order is not alphabetical, so the check also fails if Json starts sorting its keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"phase", "file", "files", "name", "doneBytes", "totalBytes",
                                              "bytesPerSecond", "secondsLeft", "source"}));

    // Present now: a ready runtime emits exactly its four events and runs no fetch.
    shell_.clear();
    // Cleared so that scriptRuns() below counts only the second call.
    fake_->clearCalls();
    ASSERT_FALSE(service_->EnsureRuntime().second);
    EXPECT_EQ(tasks("运行环境"), kReadyRuntime);
    EXPECT_EQ(scriptRuns(), 0);
}

TEST_F(ModelStepTest, WithTheStepOffNothingChanges) {
    // An empty source list is what turns the step off. The runtime takes the list when it is
    // constructed, so all three objects are rebuilt: torn down from the service inwards, then made
    // again from the runtime outwards.
    sources_.modelSources.clear();
    service_.reset();
    runner_.reset();
    runtime_ = std::make_unique<PythonRuntime>(std::string(kPythonVersion), sources_);
    runner_ = std::make_unique<Pix2TextRunner>(*runtime_, timings());
    makeService();
    ASSERT_FALSE(service_->EnsureRuntime().second);
    EXPECT_EQ(tasks("运行环境"), kReadyRuntime);
    EXPECT_EQ(scriptRuns(), 0);
    EXPECT_TRUE(shell_.events("model:progress").empty());
}

TEST_F(ModelStepTest, AFailedFetchIsTheRuntimesErrorAndARetryFinishesIt) {
    // Both sources fail, each with its own reason, so the error can be checked for one line per
    // source in list order.
    state_["models"] = {{"fail_sources", {{"http://127.0.0.1:9/mirror", "404 Not Found"}, {"http://127.0.0.1:9/hub", "timed out"}}}};
    saveState();
    const BridgeMethods bridge(*service_);
    // Through the bridge the arguments are a JSON array as text, and a failure comes back as a
    // JSON string.
    const BridgeReply reply = bridge.call("EnsureRuntime", "[]");
    ASSERT_FALSE(reply.ok);
    const std::string text = Json::parse(reply.resultJson).get<std::string>();
    EXPECT_EQ(text, "Pix2Text 模型下载失败: 所有下载源均不可用\nhttp://127.0.0.1:9/mirror: 404 Not Found\nhttp://127.0.0.1:9/hub: timed out");
    EXPECT_EQ(tasks("运行环境").back(), (std::pair<std::string, std::string>{"error", text}));
    // The same text has to show in three places: the reply, the last task event and the status.
    EXPECT_EQ(service_->GetStatus().LastError, text);

    // An empty object takes the failures away; the same service must then recover without being
    // rebuilt.
    state_["models"] = Json::object();
    saveState();
    shell_.clear();
    ASSERT_FALSE(service_->EnsureRuntime().second);
    EXPECT_EQ(tasks("运行环境").back(), (std::pair<std::string, std::string>{"ready", "运行环境已就绪"}));
}

TEST_F(ModelStepTest, AServiceStartFetchesFirstAndAFetchFailureIsTheStartsError) {
    state_["models"] = {{"fail_sources", {{"http://127.0.0.1:9/mirror", "refused"}, {"http://127.0.0.1:9/hub", "refused"}}}};
    saveState();
    auto [failed, err] = service_->StartPix2Text();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text().starts_with("Pix2Text 模型下载失败: 所有下载源均不可用")) << err->text();
    // Exactly two events: the message that the service is starting must not appear when the fetch
    // failed.
    EXPECT_EQ(tasks("服务"), (Events{{"running", kFetching}, {"error", err->text()}}));
    EXPECT_EQ(failed.Pix2TextStatus, "Stopped");
    EXPECT_TRUE(servicePids().empty()) << "no service started without its models";

    state_["models"] = Json::object();
    saveState();
    shell_.clear();
    auto [started, err2] = service_->StartPix2Text();
    ASSERT_FALSE(err2) << err2->text();
    EXPECT_EQ(tasks("服务"), (Events{{"running", kFetching},
                                     {"running", "正在启动 Pix2Text 服务..."},
                                     {"ready", "Pix2Text 服务已启动"}}));

    // Running and answering: no model check, no interpreter at all.
    fake_->clearCalls();
    // With the model folder gone, any check would find models missing and start a fetch. A service
    // that already answers has to return before that point.
    fs::remove_all(file("VellumoClient/models"));
    shell_.clear();
    ASSERT_FALSE(service_->StartPix2Text().second);
    EXPECT_EQ(tasks("服务").size(), 1u);
    EXPECT_EQ(scriptRuns(), 0);
    // Stops the service that this test started.
    ASSERT_FALSE(service_->StopPix2Text().second);
}

TEST_F(ModelStepTest, APackChosenInTheDialogIsImportedOrRefused) {
    // Cancelled: its error comes back and nothing else happens.
    auto [cancelled, cancelErr] = service_->ImportModelPack();
    // No answer was queued in dialogAnswers, and the recording shell treats that as a cancelled
    // dialog.
    ASSERT_TRUE(cancelErr);
    EXPECT_NE(cancelErr->text().find("cancel"), std::string::npos) << cancelErr->text();
    EXPECT_TRUE(shell_.events("task:update").empty());
    // Cancelling is not a failure, so the last error stays empty, unlike after the refused pack
    // below.
    EXPECT_EQ(cancelled.LastError, "");
    ASSERT_EQ(shell_.dialogs().size(), 1u);
    EXPECT_EQ(shell_.dialogs()[0].title, "选择模型包");
    EXPECT_FALSE(shell_.dialogs()[0].multiple);

    shell_.dialogAnswers.push_back(std::vector<std::string>{makePack(false)});
    auto [refused, err] = service_->ImportModelPack();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text().starts_with("模型包导入失败: incomplete pack")) << err->text();
    EXPECT_EQ(tasks("运行环境"), (Events{{"running", "正在导入模型包..."}, {"error", err->text()}}));
    EXPECT_EQ(refused.LastError, err->text());

    shell_.clear();
    shell_.dialogAnswers.push_back(std::vector<std::string>{makePack(true)});
    ASSERT_FALSE(service_->ImportModelPack().second);
    EXPECT_EQ(tasks("运行环境"), (Events{{"running", "正在导入模型包..."}, {"ready", "运行环境已就绪"}}));
    ASSERT_FALSE(shell_.events("model:progress").empty());
    // Import and fetch share the event name; the phase tells them apart.
    EXPECT_EQ(shell_.events("model:progress").back().payload["phase"], "import");
    EXPECT_TRUE(runtime_->ModelsPresent());
}

TEST_F(ModelStepTest, AFloodOfProgressReachesThePagesAtAPace) {
    // The fake prints 5,000 progress lines in one fetch, far more than the pages should be sent.
    state_["models"] = {{"progress_lines", 5000}};
    saveState();
    ASSERT_FALSE(service_->EnsureRuntime().second);
    const auto sent = shell_.events("model:progress");
    // 5,000 lines in well under a second: a handful of events, the last one complete.
    EXPECT_LT(sent.size(), 5000u / 10);
    ASSERT_FALSE(sent.empty());
    // A throttle that simply dropped late values could lose the final one and leave the page short
    // of complete.
    EXPECT_EQ(sent.back().payload["doneBytes"], sent.back().payload["totalBytes"]);
}

// Offers come every 100 µs against an interval of 100 ms, so about one in 1,000 passes: those at
// 0, 100 and so on up to 900 ms, ten in all. The flush then adds 9999, which makes eleven.
TEST(LatestThrottle, PassesAtMostOnePerIntervalAndTheLastOnFlush) {
    HandClock clock;
    LatestThrottle<int> throttle(std::chrono::milliseconds(100), clock.func());
    std::vector<int> sent;
    for (int i = 0; i < 10000; ++i) {
        // offer() returns the value when it may pass and nothing when it is held back; a held
        // value is replaced by the next.
        if (auto v = throttle.offer(i)) sent.push_back(*v);
        clock.advance(std::chrono::microseconds(100));  // 10,000 offers over one second
    }
    if (auto v = throttle.flush()) sent.push_back(*v);
    EXPECT_LE(sent.size(), 11u);
    EXPECT_GE(sent.size(), 10u);
    EXPECT_EQ(sent.front(), 0);
    EXPECT_EQ(sent.back(), 9999);
    // The first flush already gave the held value out, so a second has nothing to return.
    EXPECT_FALSE(throttle.flush()) << "nothing kept twice";
}

}  // namespace
}  // namespace vellumo::testing
