// The command runner on Windows: CreateProcessW children, C-runtime argument quoting, the job that
// takes the whole tree on cancellation.
#include "oshelpers/command_runner.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_recorder.h"
#include "support/test_env.h"
#include "support/windows_test_programs.h"

namespace vellumo {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::testChild;

using testing::LogRecorder;

// Drives the test child through the command runner and compares two views of one run: the output
// and error in CommandRun, and the lines LogRecorder received. The child's arguments are a small
// script of steps such as "out", "err" and "exit", so a test chooses what is printed and how the
// process ends. The log opens with the command line, carries the output lines, and on failure
// closes with a prefix telling a failed start from a failed exit.
CommandRun runChild(LogRecorder& log, const std::vector<std::string>& args, std::stop_token stop = {},
                    const std::string& workDir = "") {
    return runCommandWithLogContext(stop, "测试", log.func(), workDir, testChild(), args);
}

TEST(CommandRunnerWindows, BothPipesInOrderWithTheCommandLineFirst) {
    LogRecorder log;
    const std::vector<std::string> args = {"out", "a", "err", "c", "out", "b"};
    const CommandRun run = runChild(log, args);
    EXPECT_FALSE(run.error.has_value());
    EXPECT_EQ(run.output.size(), 6u);
    // Only "a" before "b" is certain, as both use one pipe; "c" comes through the other and may
    // land anywhere.
    EXPECT_LT(run.output.find("a\n"), run.output.find("b\n"));
    EXPECT_NE(run.output.find("c\n"), std::string::npos);
    const auto lines = log.lines();
    // The command line plus three output lines: a successful run adds no closing line.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "> " + quoteCommand(testChild(), args));
    for (const auto& e : log.entries) EXPECT_EQ(e.first, "测试");
}

TEST(CommandRunnerWindows, ExitCodesAndLineEnds) {
    const struct {
        std::vector<std::string> args;
        std::string output;
        std::string error;  // empty: success
    } cases[] = {
        {{}, "", ""},
        {{"out", "x", "exit", "2"}, "x\n", "exit status 2"},
        {{"exit", "255"}, "", "exit status 255"},
        {{"crlf", "windows", "raw", "last"}, "windows\nlast\n", ""},
        {{"out", "中文 😀"}, "中文 😀\n", ""},
    };
    for (const auto& c : cases) {
        LogRecorder log;
        const CommandRun run = runChild(log, c.args);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.error ? run.error->text() : "", c.error);
        if (!c.error.empty()) {
            // A non-zero exit is logged last, after the output, with the same text the caller
            // gets.
            EXPECT_EQ(log.lines().back(), "退出错误: " + c.error);
        }
    }
}

TEST(CommandRunnerWindows, AMissingProgramIsAStartError) {
    LogRecorder log;
    const std::string missing = testing::testProgramDir() + "\\missing\\python.exe";
    const CommandRun run = runCommandWithLogContext({}, "pip", log.func(), "", missing, {"-V"});
    ASSERT_TRUE(run.error.has_value());
    EXPECT_EQ(run.output, "");
    EXPECT_THAT(run.error->text(), HasSubstr(missing));
    const auto lines = log.lines();
    // Just the command line and the start failure, since no child ran to print anything.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "启动失败: " + run.error->text());
}

// Turns two hex digits into one byte, so "6162" gives "ab". An empty string gives an empty result,
// and an odd last digit is dropped.
std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST(CommandRunnerWindows, ArgumentsArriveUnchanged) {
    const std::vector<std::string> tricky = {
        "plain",
        "with space",
        R"(embedded "quotes" inside)",
        R"(trailing backslash\)",
        R"(C:\Program Files\two trailing\\)",
        "",
        R"(")",
        R"(\")",
        R"(\\server\share\)",
        "tab\there",
        "中文 参数",
        "emoji 😀 here",
        "%PATH% ^& |",
        "<redirect> >nul",
    };
    // The first word selects the child's mode and is not echoed, so the result is compared with
    // the tricky list alone.
    std::vector<std::string> args = {"args"};
    args.insert(args.end(), tricky.begin(), tricky.end());
    LogRecorder log;
    const CommandRun run = runChild(log, args);
    ASSERT_FALSE(run.error.has_value()) << run.error->text();
    std::vector<std::string> got;
    std::size_t start = 0;
    // Each line is one argument in hex, which keeps quotes, tabs and UTF-8 intact on the way back.
    // An empty line decodes to "", so the empty argument keeps its place.
    for (std::size_t nl; (nl = run.output.find('\n', start)) != std::string::npos; start = nl + 1)
        got.push_back(unhex(run.output.substr(start, nl - start)));
    EXPECT_EQ(got, tricky);
}

TEST(CommandRunnerWindows, PythonVariablesOverrideInheritedOnesAndTheWorkingFolderIsUsed) {
    testing::TempDir dir;
    const std::string folder = testing::utf8Path(dir.path()) + "\\工作 目录";
    ASSERT_TRUE(CreateDirectoryW(toWide(folder).c_str(), nullptr));
    testing::ScopedEnv utf8("PYTHONUTF8", "0");
    // Lower case on purpose: Windows ignores case in variable names, so the runner's
    // PYTHONIOENCODING has to replace this one too.
    testing::ScopedEnv encoding("pythonioencoding", "cp936");
    LogRecorder log;
    const CommandRun run = runChild(log, {"env", "PYTHONUTF8", "env", "PYTHONIOENCODING", "cwd"}, {}, folder);
    EXPECT_EQ(run.output, "PYTHONUTF8=1\nPYTHONIOENCODING=utf-8\n" + folder + "\n");
}

TEST(CommandRunnerWindows, CancellationEndsTheTreeHoldingThePipes) {
    std::stop_source stop;
    LogRecorder log;
    // Cancel once the grandchild says it runs: from then on it holds both pipes for a minute.
    log.onLine = [&](std::string_view line) {
        if (line == "grandchild-started") stop.request_stop();
    };
    // A separate thread lets the wait below have a limit. The future is declared after stop and
    // log, so its destructor, which waits for the run, finishes while both still exist.
    auto run = std::async(std::launch::async, [&] {
        return runChild(log, {"out", "before", "grandchild", "sleep", "60000"}, stop.get_token());
    });
    // Only a guard against hanging the suite; the run ends as soon as the job is killed.
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << "the run outlived its cancellation";
    const CommandRun result = run.get();
    EXPECT_TRUE(stop.stop_requested());
    EXPECT_THAT(result.output, HasSubstr("before\n"));
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(log.lines().back(), "退出错误: " + result.error->text());
}

TEST(CommandRunnerWindows, AContextAlreadyEndedStartsNothing) {
    std::stop_source stop;
    stop.request_stop();
    LogRecorder log;
    const CommandRun run = runChild(log, {"out", "never"}, stop.get_token());
    ASSERT_TRUE(run.error.has_value());
    EXPECT_EQ(run.output, "");
    // A stop requested beforehand counts as a failed start, whereas one during the run is logged
    // as an exit error.
    EXPECT_EQ(log.lines().back(), "启动失败: " + run.error->text());
}

}  // namespace
}  // namespace vellumo
