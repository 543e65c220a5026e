// A service is ours only when the listener that answers belongs to the process the runner started:
// a program that takes the port first, or after the service lost it, is never adopted and never
// receives an image.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Someone's IPv6-only listener on [::]: 127.0.0.1 can still be bound beside it, but the system's
// tables cannot tell it from a dual-stack one. The service goes to the next port instead of being
// refused as foreign on every start.
TEST_F(ServiceOwnerTest, AnIPv6OnlyListenerOnThePortMovesTheServiceToTheNextOne) {
    const int port = static_cast<int>(kBasePort + 40);
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6 on this machine";
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_any;
    const bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    if (!held) {
        ::close(fd);
        GTEST_SKIP() << "cannot listen on [::]:" << port;
    }

    EXPECT_GT(findAvailablePort(port).valueOr(0), port);
    const MaybeError err = runner_->Start(port);
    ::close(fd);
    ASSERT_FALSE(err) << err->text();
    EXPECT_GT(runner_->Status().port, port);
    EXPECT_FALSE(contains(log_, "不是本程序启动的"));
}

}  // namespace
}  // namespace vellumo::testing
