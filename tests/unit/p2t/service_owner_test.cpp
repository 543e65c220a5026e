// A service is ours only when the listener that answers belongs to the process the runner started:
// a program that takes the port first, or after the service lost it, is never adopted and never
// receives an image.

#include <signal.h>

#include <future>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "p2t/free_port.h"
#include "p2t_fixture.h"
#include "support/loopback_http_server.h"

namespace vellumo::testing {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kBasePort = 21900;  // apart from the other suites' ports: ctest runs them side by side

// Answers like the service and keeps whatever it is sent.
struct Squatter {
    explicit Squatter(int port)
        : server([](const ReceivedRequest& r, LoopbackHttpServer::Connection& c) {
                     if (r.method == "GET") c.respond(200, "OK", R"({"message": "Welcome to Pix2Text Server!"})");
                     else c.respond(200, "OK", R"({"results": "stolen"})");
                 },
                 port) {}
    int posts() const {
        int n = 0;
        for (const auto& r : server.requests()) n += r.method != "GET";
        return n;
    }
    LoopbackHttpServer server;
};

class ServiceOwnerTest : public FakeRuntimeTest {
protected:
    void SetUp() override {
        FakeRuntimeTest::SetUp();
        image_ = file("clip.png");
        writeText(image_, "\x89PNG\r\n\x1a\n");
    }
    std::string image_;
};

TEST_F(ServiceOwnerTest, AListenerThatTookThePortBeforeASlowServiceIsNotAdopted) {
    p2t()["serve"]["ready_delay"] = 3;  // the service is slow to listen
    saveState();
    const int64_t port = findAvailablePort(kBasePort).value();
    auto start = std::async(std::launch::async, [&] { return runner_->Start(port); });
    // The service process runs and waits before it listens: the other program takes the port now.
    ASSERT_TRUE(eventually([&] { return !servicePids().empty(); }, 30s)) << "the service process never started";
    ASSERT_TRUE(contains(log_, fmt::format("\"-p\" \"{}\"", port))) << "the service was not started on " << port;
    Squatter squatter(static_cast<int>(port));

    const MaybeError err = start.get();
    ASSERT_TRUE(err) << "the other program's listener was taken for the service";
    EXPECT_TRUE(err->text().starts_with("Pix2Text 服务启动失败: ")) << err->text();
    EXPECT_TRUE(contains(log_, fmt::format("端口 {} 上应答的不是本程序启动的 Pix2Text 服务，不使用它", port)));
    EXPECT_EQ(runner_->Status().status, kStateStopped);

    const Recognition r = runner_->RecognizeImage(image_);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(squatter.posts(), 0);
}

TEST_F(ServiceOwnerTest, AListenerThatTookOverTheServicesPortReceivesNoImage) {
    // The serving child dies, its parent (the process the runner holds) lives on, and another
    // program binds the freed port and answers the probe.
    p2t()["serve"]["child"] = true;
    p2t()["serve"]["parent_stays"] = true;
    saveState();
    ASSERT_FALSE(runner_->Start(kBasePort + 10));
    const int64_t port = runner_->Status().port;
    long child = 0;
    for (const auto& [role, pid] : servicePids())
        if (role == "child") child = pid;
    ASSERT_NE(child, 0);
    ::kill(static_cast<pid_t>(child), SIGKILL);
    ASSERT_TRUE(eventually([&] { return canListenOnLoopback(static_cast<int>(port)); }, 30s))
        << "port " << port << " was never freed";
    Squatter squatter(static_cast<int>(port));
    ASSERT_EQ(runner_->Status().status, kStateRunning);  // the probe is answered, by the other program

    const Recognition r = runner_->RecognizeImage(image_);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(),
              fmt::format("端口 {} 上应答的不是本程序启动的 Pix2Text 服务，不使用它，未发送图片", port));
    EXPECT_EQ(squatter.posts(), 0);
    // The process that lost its port is let go and ended, so the next start begins afresh.
    EXPECT_EQ(runner_->Status().status, kStateStopped);
    EXPECT_TRUE(noServiceProcessRuns());
}

}  // namespace
}  // namespace vellumo::testing
