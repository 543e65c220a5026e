/*
 * Runs small programs through runCommandWithLogContext and compares three things: the returned
 * output, the returned error and the lines passed to the log. The log starts with the quoted
 * command, then gets the output lines, and ends with a failure line if the start or the exit went
 * wrong. Cancellation is requested through a stop token, from a second thread while the child runs
 * or before the start. Some tests read /proc, so they need Linux. The last two tests feed the
 * output buffers directly, with limits small enough to work out by hand.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "oshelpers/command_runner.h"
#include "support/log_recorder.h"
#include "support/test_env.h"

namespace vellumo {
namespace {

using namespace std::chrono_literals;

// The helper program's path comes from the build. Its arguments are a small script carried out
// from left to right: "out x exit 2" prints x and then ends with status 2.
const std::string kChild = VELLUMO_TEST_CHILD;

using testing::LogRecorder;

// Alive and not a zombie: in a container nobody may reap an orphan, so kill(pid, 0) is not enough.
bool alive(pid_t pid) {
    // The line has the form "pid (name) state ...", and the name may itself contain spaces or
    // parentheses, so the search is for the last ')'. In "42 (a) b) S 1" the state is the S two
    // characters after it. Text without a ')' counts as not alive.
    const std::string stat = testing::readProcFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The default stop token has no source, so such a run cannot be cancelled.
CommandRun runChild(LogRecorder& log, const std::vector<std::string>& args, std::stop_token stop = {},
                    const std::string& workDir = "") {
    return runCommandWithLogContext(stop, "测试", log.func(), workDir, kChild, args);
}

TEST(CommandRunnerTest, StreamsBothPipesAndReturnsTheWholeOutput) {
    LogRecorder log;
    const CommandRun run = runChild(log, {"out", "a", "err", "c", "out", "b"});
    EXPECT_FALSE(run.error.has_value());
    const std::string out = run.output;
    // Three lines of two bytes each. The two pipes are read independently, so c may land anywhere;
    // only a before b is certain.
    EXPECT_EQ(out.size(), 6u);
    EXPECT_LT(out.find("a\n"), out.find("b\n")) << "order within one stream is kept";
    EXPECT_NE(out.find("c\n"), std::string::npos);

    const auto lines = log.lines();
    // The command line and one entry for each of the three output lines.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "> " + quoteCommand(kChild, {"out", "a", "err", "c", "out", "b"}));
    for (const auto& [scope, line] : log.entries) EXPECT_EQ(scope, "测试");
}

TEST(CommandRunnerTest, ExitStatusLineEndsAndSilentPrograms) {
    // Every line of the expected output ends in a bare line feed, the last one included, and an
    // empty line is kept.
    const struct {
        std::vector<std::string> args;
        std::string output;
        std::string error;  // empty: success
    } cases[] = {
        {{}, "", ""},
        {{"out", "x", "exit", "2"}, "x\n", "exit status 2"},
        {{"crlf", "windows", "raw", "last"}, "windows\nlast\n", ""},
        {{"out", "", "out", "after empty"}, "\nafter empty\n", ""},
        {{"raw", "中文 \xFF"}, "中文 \xFF\n", ""},  // bytes pass through untouched
    };
    for (const auto& c : cases) {
        LogRecorder log;
        const CommandRun run = runChild(log, c.args);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.error ? run.error->text() : "", c.error);
        const auto lines = log.lines();
        if (c.error.empty()) {
            // One entry for the command and one per output line: "\nafter empty\n" makes 1 + 2 =
            // 3, and a silent program leaves just the command.
            EXPECT_EQ(lines.size(), 1u + std::count(c.output.begin(), c.output.end(), '\n'));
        } else {
            EXPECT_EQ(lines.back(), "退出错误: " + c.error) << "logged after the output lines";
        }
    }
}

TEST(CommandRunnerTest, AMissingProgramIsAStartError) {
    LogRecorder log;
    const CommandRun run = runCommandWithLogContext({}, "pip", log.func(), "", "/nonexistent/python", {"-V"});
    ASSERT_TRUE(run.error.has_value());
    EXPECT_EQ(run.output, "");
    const auto lines = log.lines();
    // The command is logged before the start is tried, so it is there even for a program that does
    // not exist. The failure line then has the prefix for a failed start, not the one for a failed
    // exit.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"(> "/nonexistent/python" "-V")");
    EXPECT_EQ(lines[1], "启动失败: " + run.error->text());
    EXPECT_NE(run.error->text().find("/nonexistent/python"), std::string::npos);
}

TEST(CommandRunnerTest, APipeThatCannotBeMadeIsReturnedWithoutALogLine) {
    // No descriptor left for a pipe: the soft limit set to what is open now.
    int open = 0;
    // The count includes the descriptor of this directory listing, which is closed after the loop.
    // With 0 to 4 open it gives 6, so under that limit only number 5 is free, and a pipe needs
    // two.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    // Only the soft limit is lowered; the hard one stays, so an ordinary process may raise it
    // again.
    tight.rlim_cur = static_cast<rlim_t>(open);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    LogRecorder log;
    // The old limit is restored straight after this call, before any ASSERT can leave the test and
    // before anything else needs a descriptor.
    const CommandRun run = runCommandWithLogContext({}, "pip", log.func(), "", kChild, {"out", "x"});
    ::setrlimit(RLIMIT_NOFILE, &old);

    ASSERT_TRUE(run.error.has_value());
    EXPECT_TRUE(run.error->text().starts_with("pipe: ")) << run.error->text();
    EXPECT_EQ(run.output, "");
    const auto lines = log.lines();
    // Only the command line: unlike a program that fails to start, a failed pipe is reported
    // through the returned error alone.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("> ")) << lines[0];
}

TEST(CommandRunnerTest, PythonVariablesOverrideInheritedOnesAndTheWorkingFolderIsUsed) {
    testing::TempDir dir;
    // The parent holds 0, so the 1 expected below can only come from the runner's own setting.
    testing::ScopedEnv utf8("PYTHONUTF8", "0");
    LogRecorder log;
    const CommandRun run = runChild(log, {"env", "PYTHONUTF8", "env", "PYTHONIOENCODING", "cwd"}, {},
                                    dir.path().string());
    EXPECT_EQ(run.output, "PYTHONUTF8=1\nPYTHONIOENCODING=utf-8\n" + dir.path().string() + "\n");
}

TEST(CommandRunnerTest, CancellationKillsPromptlyAndKeepsTheOutputSoFar) {
    std::stop_source stop;
    LogRecorder log;
    // Declared after stop and log, so it is joined before either of them is destroyed.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    const CommandRun run = runChild(log, {"out", "before", "sleep", "60000", "out", "never"}, stop.get_token());
    // Half of the child's 60 s sleep: slow machines have plenty of time, yet waiting for the child
    // to end by itself would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(run.output, "before\n");
    // A cancelled run is an error even though the output read so far is returned.
    ASSERT_TRUE(run.error.has_value());
    EXPECT_EQ(log.lines().back(), "退出错误: " + run.error->text());
}

TEST(CommandRunnerTest, CancellationAlsoEndsGrandchildrenHoldingThePipes) {
    std::stop_source stop;
    LogRecorder log;
    // The longer delay gives the child time to start its grandchild and exit, so the stop arrives
    // while only the grandchild holds the pipe.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(500ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    // The child exits at once; its grandchild would keep stdout open for a minute.
    const CommandRun run = runChild(log, {"grandchild", "60000", "exit", "0"}, stop.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // The output is the grandchild's process id; stoi stops at the line feed and would throw if
    // nothing had been printed.
    const pid_t grandchild = std::stoi(run.output);
    // Gives the kill a moment to take effect before the state is read.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(alive(grandchild)) << "grandchild " << grandchild;
}

TEST(CommandRunnerTest, DescriptorsOpenedWithoutCloseOnExecDoNotReachTheChild) {
    testing::TempDir dir;
    const auto marker = dir.write("leak-marker", "");
    const int leaky = ::open(marker.c_str(), O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(leaky, 0);
    LogRecorder log;
    // For ls, /proc/self is ls itself, so the long listing shows the target of every descriptor
    // that reached it.
    const CommandRun run = runCommandWithLogContext({}, "t", log.func(), "", "/bin/ls", {"-l", "/proc/self/fd/"});
    ::close(leaky);
    ASSERT_FALSE(run.error.has_value()) << run.output;
    EXPECT_NE(run.output.find("/dev/null"), std::string::npos) << "stdin is there: " << run.output;
    EXPECT_EQ(run.output.find("leak-marker"), std::string::npos) << run.output;
}

TEST(CommandRunnerTest, AContextAlreadyEndedStartsNothing) {
    testing::TempDir dir;
    std::stop_source stop;
    stop.request_stop();
    LogRecorder log;
    // The child would write the file as its first act, so its absence below shows that the child
    // did not run.
    const CommandRun run = runChild(log, {"pidfile", (dir / "pid").string()}, stop.get_token());
    ASSERT_TRUE(run.error.has_value());
    // Logged as a failed start, not as a failed exit.
    EXPECT_EQ(log.lines().back(), "启动失败: " + run.error->text());
    EXPECT_FALSE(std::filesystem::exists(dir / "pid"));
}

TEST(CommandRunnerTest, AnOverlongLineIsReportedAndReadingGoesOn) {
    LogRecorder log;
    // 2 << 20 is 2,097,152 bytes in one line, more than the runner accepts.
    const CommandRun run = runChild(log, {"out", "first", "big", std::to_string(2 << 20), "out", "after", "err", "e"});
    EXPECT_FALSE(run.error.has_value());
    EXPECT_NE(run.output.find("first\n"), std::string::npos);
    EXPECT_NE(run.output.find("after\n"), std::string::npos) << "the child must not block on a full pipe";
    EXPECT_EQ(run.output.find("xxx"), std::string::npos);
    const auto lines = log.lines();
    // rfind with position 0 tests for the prefix. One long line must give one report, not one for
    // every block read.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("读取输出失败: ", 0) == 0; }),
              1);
}

TEST(CommandRunnerTest, LinesUpToTheLimitPass) {
    LogRecorder log;
    // One byte below the limit, the line must still arrive in the log uncut.
    const CommandRun run = runChild(log, {"big", std::to_string(kMaxLineBytes - 1)});
    EXPECT_FALSE(run.error.has_value());
    // The log gets the line whole; the kept output its start within the tail's bound.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].size(), kMaxLineBytes - 1);
    EXPECT_TRUE(run.output.ends_with("xxxx\n")) << run.output.substr(0, 80);
    // The extra 200 bytes leave room for the marker line between head and tail.
    EXPECT_LE(run.output.size(), kKeptOutputHead + kKeptOutputTail + 200);
}

TEST(CommandRunnerTest, ALongOutputKeepsItsFirstAndLastPartAndTheLogGetsEveryLine) {
    LogRecorder log;
    // 200,000 lines of 11 bytes: 2.1 MiB, far past what is kept.
    const CommandRun run = runCommandWithLogContext({}, "测试", log.func(), "", "sh",
                                                    {"-c", "yes 0123456789 | head -n 200000; echo last"});
    ASSERT_FALSE(run.error.has_value()) << run.error->text();
    // The command, 200,000 numbered lines and "last": the bound applies to the returned output,
    // not to the log.
    EXPECT_EQ(log.lines().size(), 1u + 200001u);
    EXPECT_LE(run.output.size(), kKeptOutputHead + kKeptOutputTail + 200);
    EXPECT_TRUE(run.output.starts_with("0123456789\n0123456789\n"));
    EXPECT_TRUE(run.output.ends_with("0123456789\nlast\n"));
    // Only whole lines of 11 bytes are counted. The tail is expected to hold one fewer because
    // "last" takes part of its room.
    const std::size_t headLines = kKeptOutputHead / 11, tailLines = kKeptOutputTail / 11 - 1;
    EXPECT_NE(run.output.find("\n" + omittedOutputLine(200000 - headLines - tailLines,
                                                         (200000 - headLines - tailLines) * 11) + "\n"),
              std::string::npos)
        << run.output.substr(kKeptOutputHead - 40, 200);
}

TEST(KeptOutputTest, HeadTailAndTheMarkerBetween) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string kept;
    };
    std::vector<std::string> hundred;
    for (int i = 0; i < 100; ++i) hundred.push_back("l" + std::to_string(i));
    // In the third case "ab" and "c" fill 5 of the 9 head bytes, and the long line needs 7 * 2 + 1
    // = 15. It is dropped when "z" arrives, as its shortened form and "z" exceed 12 together. "z"
    // would fit the head but must follow the marker to keep the order. In the fourth, five
    // characters and the line feed make 11 bytes, a sixth would make 13, so 0 lines and 4 bytes
    // are left out.
    const Case cases[] = {
        {"fits whole", {"a", "", "b"}, "a\n\nb\n"},
        // Head 9 bytes: l0 l1 l2; tail 12 bytes: l97 l98 l99; the 94 lines between (7 of 3 bytes, 87 of 4) left out.
        {"first and last lines", hundred, "l0\nl1\nl2\n" + omittedOutputLine(94, 369) + "\nl97\nl98\nl99\n"},
        // A line alone past the tail's bound keeps its start, cut before a whole character.
        {"over-long line", {"ab", "c", "ééééééé", "z"},
         "ab\nc\n" + omittedOutputLine(1, 15) + "\nz\n"},
        {"over-long line last", {"ab", "c", "ééééééé"}, "ab\nc\n" + omittedOutputLine(0, 4) + "\nééééé\n"},
    };
    for (const Case& c : cases) {
        // Room for 9 bytes at the start and 12 at the end, line feeds counted.
        KeptOutput kept(9, 12);
        for (const auto& l : c.lines) kept.addLine(l);
        EXPECT_EQ(kept.text(), c.kept) << c.name;
    }
}

TEST(LiveLogBufferTest, JoinsLinesAndKeepsTheNewestWhenBounded) {
    LiveLogBuffer unbounded;
    EXPECT_EQ(unbounded.text(), "");
    unbounded.add("x");
    unbounded.add("y");
    // Line feeds stand only between lines, with none at the end, unlike KeptOutput.
    EXPECT_EQ(unbounded.text(), "x\ny");

    LiveLogBuffer tail(2);
    for (const char* l : {"1", "2", "3"}) tail.add(l);
    EXPECT_EQ(tail.text(), "2\n3");

    // Bounded in bytes too: the newest lines within 5 bytes; a newest line alone larger stays.
    LiveLogBuffer bytes(100, 5);
    // "bb\ncc" is exactly 5 bytes; with "aa" it would be 8, so the oldest line goes.
    for (const char* l : {"aa", "bb", "cc"}) bytes.add(l);
    EXPECT_EQ(bytes.text(), "bb\ncc");
    // At 8 bytes it exceeds the bound alone. The older lines are dropped, but the newest is kept
    // whole, so the text does not become empty.
    bytes.add("dddddddd");
    EXPECT_EQ(bytes.text(), "dddddddd");
}

}  // namespace
}  // namespace vellumo
