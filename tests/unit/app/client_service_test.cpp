/*
 * Tests ClientService directly, below the bridge: its log, events, error text, clipboard check,
 * dialogs, windows, shutdown and batch start. The service gets a clock moved by hand and a
 * recording shell, and finds a scripted xclip through PATH, so time and the desktop are under the
 * test's control. Most tests call a method and then compare its answer with what the shell
 * recorded. The last one runs in a child process, since it gives up rights and limits that cannot
 * be taken back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/endpoints.h"
#include "app/client_service.h"
#include "p2t/pix2text_runner.h"
#include "pyruntime/python_runtime.h"
#include "support/recording_shell.h"
#include "support/test_env.h"

namespace vellumo {
namespace {

using vellumo::testing::readFile;
using vellumo::testing::RecordingShell;
using vellumo::testing::ScopedEnv;
using vellumo::testing::TempDir;

// A clock the tests move by hand.
struct ManualClock {
    SteadyClock::time_point t = SteadyClock::now();
    // The function reads t through this, so the clock has to stay in place and outlive the service
    // that holds the function; the fixture declares it first for that reason.
    NowFunc func() {
        return [this] { return t; };
    }
};

// PATH names only the folder's bin, which hides an installed xclip and lets a test put its own
// there. DISPLAY is merely a value here; no X server is started.
class ClientServiceTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv localAppData{"LOCALAPPDATA", (dir / "local").string()};
    ScopedEnv path{"PATH", (dir / "bin").string()};
    ScopedEnv display{"DISPLAY", ":99"};
    ManualClock clock;
    PythonRuntime runtime{"3.12.10", runtimeSources()};
    Pix2TextRunner runner{runtime};
    ClientService service{runtime, runner, clock.func()};
    RecordingShell shell;

    void SetUp() override { service.attachShell(&shell); }

    // A stand-in clipboard tool that counts its runs and reports the given targets.
    void fakeXclip(const std::string& targets) {
        // The script notes its run before it answers. Callers write \\n, which reaches the script
        // as \n and becomes a line break in the shell's printf. echo and printf are built into sh,
        // which matters with a PATH that holds nothing else.
        dir.write("bin/xclip", "#!/bin/sh\necho run >> " + (dir / "xclip.calls").string() + "\nprintf '" + targets +
                                   "'\n",
                  true);
    }
    // One line is added per run, and rewriting the script leaves the count file alone, so the
    // number is a running total for the test.
    int xclipRuns() {
        const std::string calls = readFile(dir / "xclip.calls");
        return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
    }
};

// 801 entries are one more than the log keeps: "0" falls out and "1" becomes the oldest. The
// events are not capped, so all 801 are sent.
TEST_F(ClientServiceTest, LogKeepsTheNewest800InOrderAndSendsEachEntry) {
    for (int i = 0; i < 801; ++i) service.addLog("pip", std::to_string(i));
    const auto logs = service.GetLogs();
    ASSERT_EQ(logs.size(), 800u);
    EXPECT_EQ(logs.front().Line, "1");
    EXPECT_EQ(logs.back().Line, "800");
    EXPECT_EQ(logs.back().Scope, "pip");
    const auto sent = shell.events("log:entry");
    ASSERT_EQ(sent.size(), 801u);
    EXPECT_EQ(sent[0].payload["line"], "0");
    EXPECT_EQ(sent[0].payload["scope"], "pip");
}

TEST_F(ClientServiceTest, ConcurrentWritersKeepTheirOwnOrder) {
    constexpr int kThreads = 4, kEach = 300;
    {
        // The vector of jthreads joins its threads when the block ends, so everything is written
        // before the log is read.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([this, t] {
                for (int i = 0; i < kEach; ++i) service.addLog(std::to_string(t), std::to_string(i));
            });
        }
    }
    const auto logs = service.GetLogs();
    // 4 * 300 = 1200 entries were written, so the oldest 400 are gone.
    ASSERT_EQ(logs.size(), kMaxLogEntries);
    std::map<std::string, int> last;
    for (const auto& e : logs) {
        const int n = std::stoi(e.Line);
        // A writer's first kept line may be any number, so it only sets the start; from then on
        // its numbers must rise.
        if (last.count(e.Scope)) {
            EXPECT_GT(n, last[e.Scope]) << "scope " << e.Scope;
        }
        last[e.Scope] = n;
    }
    // What is kept is the newest stretch of the log, so a writer that appears in it at all must
    // appear with its last line, 299.
    for (const auto& [scope, n] : last) EXPECT_EQ(n, kEach - 1) << "the newest entry of every writer is kept";
    EXPECT_EQ(shell.events("log:entry").size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(ClientServiceTest, ClearLogsEmptiesWithoutAnEvent) {
    EXPECT_TRUE(service.ClearLogs().empty());
    service.addLog("pip", "one");
    // Counted after addLog, which sends an event of its own.
    const size_t eventsBefore = shell.events().size();
    EXPECT_TRUE(service.ClearLogs().empty());
    EXPECT_EQ(shell.events().size(), eventsBefore);
    service.addLog("pip", "two");
    ASSERT_EQ(service.GetLogs().size(), 1u);
    EXPECT_EQ(service.GetLogs()[0].Line, "two");
}

TEST_F(ClientServiceTest, EventsBeforeTheApplicationExistsAreDropped) {
    // The log does not depend on the shell: the entry is stored although its event is dropped, and
    // the dropped events are not sent later.
    shell.exists = false;
    service.addLog("pip", "kept in the log");
    service.emit("运行环境", "running", "x");
    EXPECT_TRUE(shell.events().empty());
    EXPECT_EQ(service.GetLogs().size(), 1u);

    shell.exists = true;
    service.emit("运行环境", "error", "坏了");
    const auto sent = shell.events("task:update");
    ASSERT_EQ(sent.size(), 1u);
    // Compared as text, so the order of the keys counts too.
    EXPECT_EQ(sent[0].payload.dump(), R"({"kind":"运行环境","status":"error","message":"坏了"})");
    EXPECT_EQ(service.GetLogs().size(), 1u) << "emit writes nothing to the log";
}

TEST(RFC3339Test, LocalTimeWithItsOffset) {
    // 2025-03-04T01:05:07Z
    const auto t = std::chrono::system_clock::from_time_t(1741050307);
    // The same instant in three zones: 01:05:07 plus 8 hours is 09:05:07, a zero offset is written
    // as Z, and minus 3:30 goes back past midnight to 21:35:07 on the day before.
    const struct {
        const char* tz;
        const char* expected;
    } cases[] = {
        {"Asia/Shanghai", "2025-03-04T09:05:07+08:00"},
        {"UTC", "2025-03-04T01:05:07Z"},
        {"America/St_Johns", "2025-03-03T21:35:07-03:30"},
    };
    for (const auto& c : cases) {
        ScopedEnv tz("TZ", c.tz);
        // Changing TZ is not enough by itself; tzset makes the C library read it again.
        tzset();
        EXPECT_EQ(formatRFC3339Local(t), c.expected) << c.tz;
    }
    // The last ScopedEnv has put TZ back by now, so this returns the library to the zone the other
    // tests expect.
    tzset();
}

TEST_F(ClientServiceTest, SetErrorKeepsTheLastErrorUntilAnotherReplacesIt) {
    service.setError(std::nullopt);
    EXPECT_EQ(service.GetStatus().LastError, "");
    service.setError(Error("first"));
    // Passing no error is not a reset: "first" stays.
    service.setError(std::nullopt);
    EXPECT_EQ(service.GetStatus().LastError, "first");
    service.setError(Error("second"));
    EXPECT_EQ(service.GetStatus().LastError, "second");
}

TEST_F(ClientServiceTest, ClipboardTestIsSharedForOneAndAHalfSeconds) {
    fakeXclip("TARGETS\\nimage/png\\n");
    EXPECT_TRUE(service.clipboardImageCached());
    EXPECT_TRUE(service.clipboardImageCached());
    EXPECT_EQ(xclipRuns(), 1);

    // The image goes away: the cached answer stands until 1.5 s have passed.
    fakeXclip("TARGETS\\nUTF8_STRING\\n");
    // 1499 ms after the first check the answer is still shared; one more millisecond makes exactly
    // 1500, and the tool is asked again.
    clock.t += std::chrono::milliseconds(1499);
    EXPECT_TRUE(service.clipboardImageCached());
    EXPECT_EQ(xclipRuns(), 1);
    clock.t += std::chrono::milliseconds(1);
    EXPECT_FALSE(service.clipboardImageCached());
    EXPECT_EQ(xclipRuns(), 2);

    // A negative answer is shared too.
    EXPECT_FALSE(service.GetStatus().ClipboardImageOK);
    // GetStatus uses the same cached answer, and the clock has not moved since the last run.
    EXPECT_EQ(xclipRuns(), 2);
}

TEST_F(ClientServiceTest, AFailingClipboardToolCountsAsNoImage) {
    dir.write("bin/xclip", "#!/bin/sh\necho 'Error: target TARGETS not available' >&2\nexit 1\n", true);
    EXPECT_FALSE(service.clipboardImageCached());
}

TEST_F(ClientServiceTest, ImageDataURL) {
    EXPECT_EQ(ClientService::imageDataURL((dir / "missing.png").string()), "");
    // An empty file is readable and gives the bare prefix, unlike a missing one, which gives an
    // empty text.
    EXPECT_EQ(ClientService::imageDataURL(dir.write("empty.png", "").string()), "data:image/png;base64,");
    // 8 bytes make two groups of three and a rest of two, so the base64 text has 12 characters and
    // ends in one "=".
    EXPECT_EQ(ClientService::imageDataURL(dir.write("one.png", std::string("\x89PNG\r\n\x1a\n", 8)).string()),
              "data:image/png;base64,iVBORw0KGgo=");
    EXPECT_EQ(ClientService::imageDataURL(dir.write("two.png", "ab").string()), "data:image/png;base64,YWI=");
    // A folder is no readable file, whatever opening it may allow.
    std::filesystem::create_directories(dir / "folder.png");
    EXPECT_EQ(ClientService::imageDataURL((dir / "folder.png").string()), "");
}

TEST_F(ClientServiceTest, DialogsAskTheShellAndTreatCancelAsNoAnswer) {
    // Nothing is queued, so all three dialogs count as cancelled.
    EXPECT_EQ(service.PickPDF().value(), "");
    EXPECT_FALSE(service.PickPDFs().value().has_value());
    EXPECT_EQ(service.PickOutputFolder().value(), "");

    // A cancel may also arrive as an error; it is told by its text, here in capitals, and any
    // other error is passed on.
    shell.dialogAnswers.push_back(Error("Operation CANCELED"));
    EXPECT_EQ(service.PickPDF().value(), "");
    shell.dialogAnswers.push_back(Error("no display"));
    EXPECT_EQ(service.PickOutputFolder().error().text(), "no display");
    shell.dialogAnswers.push_back(std::vector<std::string>{"/docs/a.pdf"});
    // The shell answers with a list, from which the single picker returns the one path.
    EXPECT_EQ(service.PickPDF().value(), "/docs/a.pdf");

    const auto d = shell.dialogs();
    // Three cancelled dialogs and three answered ones, in call order; the first three carry the
    // settings of the different pickers.
    ASSERT_EQ(d.size(), 6u);
    EXPECT_EQ(d[0].title, "选择 PDF 文件");
    EXPECT_FALSE(d[0].multiple);
    ASSERT_EQ(d[0].filters.size(), 1u);
    EXPECT_EQ(d[0].filters[0].displayName, "PDF");
    EXPECT_EQ(d[0].filters[0].pattern, "*.pdf");
    EXPECT_EQ(d[1].title, "选择 PDF 文件（可多选）");
    EXPECT_TRUE(d[1].multiple);
    EXPECT_EQ(d[2].title, "选择输出文件夹");
    EXPECT_TRUE(d[2].folders);
    EXPECT_TRUE(d[2].filters.empty());
}

TEST_F(ClientServiceTest, WindowsAreShownThenFocusedOnlyOnceTheirHandleIsSet) {
    service.OpenBatchWindow();
    service.showMainWindow();
    // Without a handle the calls do nothing, and they are not made up for once the handles are
    // set.
    EXPECT_TRUE(shell.windowCalls().empty());
    service.setMainWindow("main");
    service.setBatchWindow("batch");
    service.OpenBatchWindow();
    service.showMainWindow();
    EXPECT_EQ(shell.windowCalls(),
              (std::vector<std::string>{"show:batch", "focus:batch", "show:main", "focus:main"}));
}

TEST_F(ClientServiceTest, ShutdownTwiceLeavesTheServiceStopped) {
    // Stopping must be repeatable, and ServiceShutdown after it must report no error.
    service.Shutdown();
    service.Shutdown();
    EXPECT_FALSE(service.ServiceShutdown().has_value());
    const auto s = runner.Status();
    EXPECT_EQ(s.status, "Stopped");
    EXPECT_EQ(s.port, 0);
}

// In a process that may start no further thread, a batch must end at once with every item failed;
// it must not stay "running" until the program restarts. Exits 0 when it does.
[[noreturn]] void startBatchWithoutThreads(ClientService& service, RecordingShell& shell) {
    // Real PDFs, readable by the unprivileged user: paths that are no PDF are refused before any thread.
    char dirTemplate[] = "/tmp/vellumo-nothreads-XXXXXX";
    // mkdtemp fills in the name in place and makes the folder private to its owner; 0755 lets the
    // unprivileged user enter it later. The setup steps exit with different codes: 4 for files, 2
    // for the user change, 3 for the limit.
    if (!::mkdtemp(dirTemplate) || ::chmod(dirTemplate, 0755) != 0) std::_Exit(4);
    const std::string dir = dirTemplate;
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) {
        std::FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
        if (!f || std::fputs("%PDF-1.4\n", f) < 0 || std::fclose(f) != 0) std::_Exit(4);
    }
    // Root may start threads past any limit: the child drops it first.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
    // With a limit of 0 this user can start no new thread. The group was changed before the user,
    // because after giving up root the process could no longer do so.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(3);
    auto [state, err] = service.StartBatchConvert({dir + "/a.pdf", dir + "/b.pdf"}, "", "");
    bool ok = err && err->text().starts_with("无法创建线程: ") && !state.Running && !service.GetBatchStatus().Running;
    ok = ok && state.Failed == 2 && state.Items.size() == 2;
    // Each item carries the very error the call returned, so the list shows why nothing was
    // converted.
    for (const BatchItem& item : state.Items) ok = ok && item.Status == "error" && err && item.Error == err->text();
    ok = ok && state.Message == "批量任务完成（成功 0 / 失败 2，共 2 个）";
    const auto sent = shell.events("batch:update");
    // The last event must say the batch is over, or a window that follows the events would go on
    // showing it as running.
    ok = ok && !sent.empty() && sent.back().payload["running"] == false;
    // Nothing is left waiting: the next batch is accepted (and refused the same way).
    ok = ok && service.StartBatchConvert({dir + "/c.pdf"}, "", "").second.has_value() && !service.GetBatchStatus().Running;
    // EXPECT_EXIT looks for "batch ended" on stderr as well as for exit code 0.
    std::fprintf(stderr, "%s\n", ok ? "batch ended" : "batch left running or wrong");
    // _Exit skips destructors and exit handlers, so the child does not tear down the fixture.
    std::_Exit(ok ? 0 : 1);
}

TEST_F(ClientServiceTest, ABatchWhoseWorkerCannotStartEndsWithEveryItemFailed) {
    // This style starts the test program afresh for the child instead of only forking, which
    // avoids trouble with threads already running. The dropped user and the limit stay in that
    // child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(startBatchWithoutThreads(service, shell), ::testing::ExitedWithCode(0), "batch ended");
}

}  // namespace
}  // namespace vellumo
