// The runtime preparation from the service down to the mirror and the fake interpreter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/bridge_methods.h"
#include "app/client_service.h"
#include "p2t/pix2text_runner.h"
#include "support/fake_mirror.h"
#include "support/recording_shell.h"
#include "support/runtime_fixture.h"

namespace vellumo {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using vellumo::testing::FakeMirror;
using vellumo::testing::LoopbackHttpServer;
using vellumo::testing::ReceivedRequest;
using vellumo::testing::RecordingShell;

// Registered during static initialisation, before main runs any test. The tests in this file share
// this one mirror, so its handler and request count carry over unless reset.
FakeMirror* const mirror = vellumo::testing::registerFakeMirror();

// Member order matters: runner is built on the runtime inherited from the fixture, and service on
// both, so each must be declared after what it refers to.
class EnsureRuntimeTest : public vellumo::testing::RuntimeFixture {
protected:
    Pix2TextRunner runner{runtime};
    ClientService service{runtime, runner, clock.func()};
    RecordingShell shell;

    // The shell is attached before a test makes its first call, so the opening "running" event is
    // recorded too. The logger sends the runtime's own log lines into the service's log.
    void SetUp() override {
        mirror->reset();
        service.attachShell(&shell);
        runtime.SetLogger(service.logFunc());
    }
    // A test may leave its own handler behind, such as the one answering 404, which must not reach
    // whatever uses the mirror next.
    void TearDown() override { mirror->reset(); }

    // Index of the first recorded event that taskEvents() has not returned yet.
    std::size_t seen = 0;

    // (status, message) of every "运行环境" task event since the last call.
    std::vector<std::pair<std::string, std::string>> taskEvents() {
        // The shell's list keeps growing, so each call reads from seen to the end and then moves
        // seen there. After a first run with four events, seen is 4 and the next call starts at
        // index 4, which lets a test check each run separately.
        std::vector<std::pair<std::string, std::string>> out;
        const auto all = shell.events("task:update");
        for (std::size_t i = seen; i < all.size(); ++i) {
            const auto& e = all[i];
            EXPECT_EQ(e.payload["kind"], "运行环境");
            out.emplace_back(e.payload["status"], e.payload["message"]);
        }
        seen = all.size();
        return out;
    }
};

using Ev = std::pair<std::string, std::string>;

TEST_F(EnsureRuntimeTest, InstallsEverythingFromTheMirrorThenFindsItReady) {
    auto [status, err] = service.EnsureRuntime();
    ASSERT_FALSE(err) << err->text();
    EXPECT_THAT(taskEvents(),
                ElementsAre(Ev{"running", "未检测到 Python，正在下载并安装 Python（首次较慢，详见命令日志）..."},
                            Ev{"running", "正在初始化 pip..."}, Ev{"running", "正在校验 / 安装 Pix2Text 及依赖..."},
                            Ev{"ready", "运行环境已就绪"}));
    EXPECT_TRUE(status.PythonReady);
    EXPECT_TRUE(status.PipReady);
    EXPECT_TRUE(status.Pix2TextReady);
    EXPECT_EQ(status.LastError, "");
    // The count is cumulative, so the same 1 after the second run proves that nothing was fetched
    // again.
    EXPECT_EQ(mirror->archiveRequests(), 1);

    // A second preparation downloads nothing and says so from its first event.
    auto [again, err2] = service.EnsureRuntime();
    ASSERT_FALSE(err2) << err2->text();
    EXPECT_EQ(mirror->archiveRequests(), 1);
    EXPECT_THAT(taskEvents(), ElementsAre(Ev{"running", "已检测到 Python，继续校验 pip / Pix2Text..."},
                                          Ev{"running", "正在初始化 pip..."}, Ev{"running", "正在校验 / 安装 Pix2Text 及依赖..."},
                                          Ev{"ready", "运行环境已就绪"}));
    EXPECT_TRUE(again.Pix2TextReady);
}

// The three stages use one service on purpose: the last error has to carry over from one call to
// the next.
TEST_F(EnsureRuntimeTest, FailuresStopAtTheirStepAndBecomeTheLastError) {
    // No Python and the mirror has no installer.
    mirror->setHandler([](const ReceivedRequest&, LoopbackHttpServer::Connection& c) { c.respond(404, "Not Found", ""); });
    auto [status, err] = service.EnsureRuntime();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "从华为云镜像下载 Python 失败: HTTP 404 Not Found");
    EXPECT_THAT(taskEvents(), ElementsAre(Ev{"running", "未检测到 Python，正在下载并安装 Python（首次较慢，详见命令日志）..."},
                                          Ev{"error", err->text()}));
    EXPECT_FALSE(status.PythonReady);
    EXPECT_EQ(status.LastError, err->text());

    // Python present, pip cannot be initialised: three events, Pix2Text not attempted.
    fake.install({{"pip", false}, {"ensurepip_exit", 1}});
    auto [status2, err2] = service.EnsureRuntime();
    ASSERT_TRUE(err2);
    // Only the part up to the line break is fixed here; the text after it is not compared.
    EXPECT_THAT(err2->text(), StartsWith("pip 初始化失败: exit status 1\n"));
    EXPECT_THAT(taskEvents(), ElementsAre(Ev{"running", "已检测到 Python，继续校验 pip / Pix2Text..."},
                                          Ev{"running", "正在初始化 pip..."}, Ev{"error", err2->text()}));
    EXPECT_EQ(status2.LastError, err2->text());
    // Neither the package query nor the import check may appear among the interpreter calls, which
    // shows that the run ended at pip. The size test guards call[1] for calls with a single
    // argument.
    for (const auto& call : fake.calls()) {
        EXPECT_NE(call, (std::vector<std::string>{"-m", "pip", "show", "pix2text"}));
        EXPECT_FALSE(call.size() > 1 && call[1].find("Pix2Text import ok") != std::string::npos);
    }

    // A later success keeps the earlier failure's text.
    fake.install({{"modules", {"pix2text", "PIL", "anyio", "fastapi", "multipart", "starlette", "uvicorn"}},
                  {"packages", {{"pix2text", "1.1.4"}}}});
    // Makes the runtime look at the newly installed fake again instead of relying on an earlier
    // result.
    runtime.invalidateReadyCache();
    auto [status3, err3] = service.EnsureRuntime();
    ASSERT_FALSE(err3) << err3->text();
    // A non-empty LastError therefore does not mean that the latest run failed; the returned error
    // decides that.
    EXPECT_EQ(status3.LastError, err2->text());
}

TEST_F(EnsureRuntimeTest, BoundToThePages) {
    BridgeMethods methods(service);
    fake.install({{"pip", false}, {"ensurepip_exit", 1}});
    // "[]" is an empty argument list. On failure resultJson holds the error text as a JSON string,
    // so it is parsed before its prefix is compared.
    const BridgeReply reply = methods.call("EnsureRuntime", "[]");
    EXPECT_FALSE(reply.ok);
    EXPECT_THAT(Json::parse(reply.resultJson).get<std::string>(), StartsWith("pip 初始化失败: "));
}

}  // namespace
}  // namespace vellumo
