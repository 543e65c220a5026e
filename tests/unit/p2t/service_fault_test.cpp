// The recognition service dying in the middle of a request: the request fails at once, the runner
// notices the service is gone, and the next start brings up a fresh one.
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "p2t_fixture.h"

namespace vellumo::testing {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kBasePort = 21600;  // apart from the other suites' ports: ctest runs them side by side

class ServiceCrashTest : public FakeRuntimeTest {
protected:
    void SetUp() override {
        FakeRuntimeTest::SetUp();
        image_ = file("formula.png");
        writeText(image_, std::string(300000, '\x89'));
    }
    void answer(const nlohmann::json& a) {
        p2t()["answer"] = a;
        saveState();
    }
    std::string image_;
};

TEST_F(ServiceCrashTest, ACrashMidRequestFailsTheRecognitionAndTheNextStartRecovers) {
    const struct {
        const char* crash;
        int64_t port;
    } cases[] = {{"before_head", kBasePort}, {"mid_body", kBasePort + 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.crash);
        ASSERT_FALSE(runner_->Start(c.port));
        const int64_t port = runner_->Status().port;
        answer({{"crash", c.crash}});

        auto pending = std::async(std::launch::async, [&] { return runner_->RecognizeImage(image_); });
        if (pending.wait_for(60s) != std::future_status::ready) {
            runner_->Stop();  // lets the request end so the test can report
            FAIL() << "RecognizeImage still waiting 60 s after the service died";
        }
        const Recognition r = pending.get();
        ASSERT_TRUE(r.error) << "a dead service's answer is no result";
        EXPECT_TRUE(r.error->text().starts_with(fmt::format("POST \"http://127.0.0.1:{}/pix2text\": ", port)))
            << r.error->text();
        EXPECT_EQ(r.text, "");

        EXPECT_TRUE(eventually([&] { return runner_->Status().status == kStateStopped; }, 30s))
            << "the runner still reports the dead service after 30 s";
        EXPECT_TRUE(noServiceProcessRuns());

        answer({{"status", 200}, {"body", R"({"results": "x^2"})"}});
        ASSERT_FALSE(runner_->Start(c.port));
        const Recognition again = runner_->RecognizeImage(image_);
        ASSERT_FALSE(again.error) << again.error->text();
        EXPECT_EQ(again.text, "x^2");
        runner_->Stop();
    }
}

}  // namespace
}  // namespace vellumo::testing
