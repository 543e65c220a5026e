// Ending a child early must close every pipe end it had: a time-out of a captured helper, and a
// cancelled logged command, also when a grandchild still holds the pipes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "oshelpers/capture.h"
#include "oshelpers/command_runner.h"
#include "support/descriptors.h"

namespace vellumo {
namespace {

using namespace std::chrono_literals;

const std::string kChild = VELLUMO_TEST_CHILD;

TEST(DescriptorLeaks, CaptureTimeOutClosesEveryPipe) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        ProcessOptions::Output output;
    } cases[] = {
        {"silent child", {"out", "started", "sleep", "60000"}, ProcessOptions::Output::Separate},
        {"merged streams", {"err", "started", "sleep", "60000"}, ProcessOptions::Output::Merged},
        {"grandchild holding the pipes", {"grandchild", "60000", "sleep", "60000"}, ProcessOptions::Output::Separate},
    };
    (void)captureProcess({kChild, {"out", "warm"}, "", {}, ProcessOptions::Output::Separate});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = testing::openDescriptors();
        const auto started = std::chrono::steady_clock::now();
        const auto run = captureProcess({kChild, c.args, "", {}, c.output}, {.timeout = 300ms, .outputSink = {}});
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().text(), kChild + " killed after 0.3 s without finishing");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        EXPECT_EQ(testing::newDescriptors(before, testing::openDescriptors()), "") << "left open";
    }
}

TEST(DescriptorLeaks, CancelledCommandClosesEveryPipe) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool killed;  // the child itself was still running when cancelled
    } cases[] = {
        {"running child", {"out", "started", "sleep", "60000"}, true},
        // The child may have exited by itself already; the grandchild alone keeps the pipes open.
        {"grandchild holding the pipes", {"grandchild", "60000", "out", "started", "exit", "0"}, false},
    };
    (void)runCommandWithLogContext({}, "t", {}, "", kChild, {"out", "warm"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = testing::openDescriptors();
        std::stop_source stop;
        // Cancelled once the child has said it runs, so the cancel meets a live process tree.
        const LogFunc logf = [&](std::string_view, std::string_view line) {
            if (line == "started") stop.request_stop();
        };
        const auto started = std::chrono::steady_clock::now();
        const CommandRun run = runCommandWithLogContext(stop.get_token(), "t", logf, "", kChild, c.args);
        if (c.killed) {
            EXPECT_TRUE(run.error);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the readers waited for the grandchild";
        EXPECT_EQ(testing::newDescriptors(before, testing::openDescriptors()), "") << "left open";
    }
}

}  // namespace
}  // namespace vellumo
