/*
 * Runs ChildProcess against real processes on Windows: starting, streams, exit status,
 * environment, working folder, and killing a whole process tree. Most tests start a helper program
 * that carries out its arguments in order, such as printing a word or sleeping, so its output
 * shows what reached it. startChild fills in that program and goes through startOk, which turns a
 * failed start into a test failure and a null pointer. The tests then usually drain the streams
 * before asking wait() for the status. Where a pipe might stay open, drainsWithin bounds the read
 * so that a fault shows up as a failure and not as a hang.
 */
#include "oshelpers/process.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "oshelpers/wide_windows.h"
#include "support/test_env.h"
#include "support/windows_test_programs.h"

namespace vellumo {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::utf8Path;
using testing::testChild;

// Null means the start failed and the failure is already recorded; callers still need ASSERT_TRUE
// on the pointer before they use it.
std::unique_ptr<ChildProcess> startOk(const ProcessOptions& options) {
    auto child = ChildProcess::start(options);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().text());
    return child.ok() ? std::move(child).value() : nullptr;
}

// Overwrites program and args in the given options; the other settings, such as env or workDir,
// are passed on as they came.
std::unique_ptr<ChildProcess> startChild(std::vector<std::string> args, ProcessOptions options = {}) {
    options.program = testChild();
    options.args = std::move(args);
    return startOk(options);
}

// Reads until a call returns 0 bytes, which marks the end of the stream. On a read error it
// records a failure and returns the text gathered so far, so the caller's comparison still runs.
template <class Read>
std::string readAll(Read read) {
    std::string all;
    char buf[4096];
    for (;;) {
        auto n = read(buf, sizeof buf);
        if (!n.ok()) {
            ADD_FAILURE() << n.error().text();
            return all;
        }
        if (n.value() == 0) return all;
        all.append(buf, n.value());
    }
}

std::string readAllOut(ChildProcess& c) {
    return readAll([&](char* b, std::size_t s) { return c.readOut(b, s); });
}
std::string readAllErr(ChildProcess& c) {
    return readAll([&](char* b, std::size_t s) { return c.readErr(b, s); });
}

// A final newline adds no extra entry: "a\nb\n" and "a\nb" both give {"a", "b"}, and empty text
// gives no lines. An empty line in the middle or at the end is kept, so "x\n\n" gives {"x", ""}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // Without a closing newline, end is npos and the count is huge; substr cuts it to what is
        // left of the text.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

TEST(ChildProcessWindows, ProgramPathWithSpacesAndChinese) {
    TempDir dir;
    const std::string folder = utf8Path(dir.path()) + "\\程序 folder";
    const std::string copy = folder + "\\child copy.exe";
    ASSERT_TRUE(CreateDirectoryW(toWide(folder).c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(toWide(testChild()).c_str(), toWide(copy).c_str(), TRUE));

    ProcessOptions options;
    options.program = copy;
    options.args = {"args", "a b", ""};
    // Wine now and then refuses to map an executable copied a moment before (ERROR_INTERNAL_ERROR);
    // real Windows does not, so a second try after a pause is allowed for that error only.
    auto started = ChildProcess::start(options);
    // Up to three more tries, so four starts at most. A different error ends the loop at once and
    // is reported by the assertion below.
    for (int i = 0; i < 3 && !started.ok() && started.error().text().find("Internal error") != std::string::npos; ++i) {
        std::this_thread::sleep_for(500ms);
        started = ChildProcess::start(options);
    }
    ASSERT_TRUE(started.ok()) << started.error().text();
    auto child = std::move(started).value();
    // The helper prints each argument as hex bytes on its own line: "a b" is 61 20 62, and the
    // empty argument gives an empty line, which proves it was not dropped.
    EXPECT_EQ(lines(readAllOut(*child)), (std::vector<std::string>{"612062", ""}));
    EXPECT_TRUE(child->wait().success());
}

TEST(ChildProcessWindows, SeparateAndMergedStreamsAndExitCode) {
    auto child = startChild({"out", "a", "err", "c", "out", "b", "exit", "2"});
    ASSERT_TRUE(child);
    // Both pipes are drained at the same time. Reading them one after the other could block for
    // good if the child filled the pipe nobody was reading.
    auto err = std::async(std::launch::async, [&] { return readAllErr(*child); });
    EXPECT_EQ(readAllOut(*child), "a\nb\n");
    EXPECT_EQ(err.get(), "c\n");
    const ExitStatus st = child->wait();
    EXPECT_EQ(st.code, 2);
    EXPECT_FALSE(st.success());
    EXPECT_EQ(exitErrorText(st), "exit status 2");
    EXPECT_EQ(child->wait().code, 2) << "a second wait returns the same status";

    ProcessOptions merged;
    merged.output = ProcessOptions::Output::Merged;
    auto both = startChild({"out", "a", "err", "c", "out", "b"}, merged);
    ASSERT_TRUE(both);
    // The order shows that both outputs go into one stream: "c" was written to stderr between the
    // two stdout lines and has to appear there.
    EXPECT_EQ(readAllOut(*both), "a\nc\nb\n");
    EXPECT_EQ(readAllErr(*both), "");
    EXPECT_TRUE(both->wait().success());
}

TEST(ChildProcessWindows, LargeExitCodesAreUnsigned) {
    // The same 32 bits read as unsigned: 4294967296 - 1073741819 = 3221225477.
    auto child = startChild({"exit", "-1073741819"});  // 0xC0000005, an access violation
    ASSERT_TRUE(child);
    EXPECT_EQ(exitErrorText(child->wait()), "exit status 3221225477");
}

TEST(ChildProcessWindows, MissingProgramNamesProgramAndReason) {
    for (const std::string& program : {std::string("vellumo-no-such-program"),
                                      testing::testProgramDir() + "\\no such dir\\missing.exe"}) {
        ProcessOptions options;
        options.program = program;
        auto child = ChildProcess::start(options);
        ASSERT_FALSE(child.ok());
        EXPECT_THAT(child.error().text(), HasSubstr(program));
        // More than four characters must be left beside the name, so the name with just a
        // separator such as ": " does not pass.
        EXPECT_GT(child.error().text().size(), program.size() + 4) << "the system's reason follows the name";
    }
}

TEST(ChildProcessWindows, BareNameIsFoundOnPathButNotInTheCurrentFolder) {
    TempDir dir;
    const std::string folder = utf8Path(dir.path());
    ASSERT_TRUE(CopyFileW(toWide(testChild()).c_str(), toWide(folder + "\\vellumo-path-child.exe").c_str(), TRUE));
    ProcessOptions options;
    // Given without ".exe", so the search has to supply the extension as well as the folder.
    options.program = "vellumo-path-child";
    options.args = {"out", "found"};
    {
        // Only in the current folder: not run.
        wchar_t old[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, old);
        SetCurrentDirectoryW(toWide(folder).c_str());
        auto child = ChildProcess::start(options);
        // The current folder belongs to the whole process, so it is put back before anything is
        // checked. Windows also refuses to remove a folder that is some process's current one.
        SetCurrentDirectoryW(old);
        EXPECT_FALSE(child.ok());
    }
    ScopedEnv path("PATH", folder + ";" + environmentVariable("PATH").value_or(""));
    auto child = startOk(options);
    ASSERT_TRUE(child);
    EXPECT_EQ(readAllOut(*child), "found\n");
}

TEST(ChildProcessWindows, EnvironmentOverridesReplaceInheritedNamesWithoutCase) {
    ScopedEnv inherited("VELLUMO_INHERITED", "from parent");
    ScopedEnv replaced("Vellumo_Replaced", "old");
    ProcessOptions options;
    // The parent sets Vellumo_Replaced, the override says VELLUMO_REPLACED and the child asks for
    // vellumo_replaced. All three must mean one variable holding "new"; a block with both
    // spellings could give back "old".
    options.env = {{"VELLUMO_REPLACED", "new"}, {"PYTHONUTF8", "1"}, {"VELLUMO_CHINESE", "值 😀"}};
    auto child = startChild({"env", "VELLUMO_INHERITED", "env", "vellumo_replaced", "env", "PYTHONUTF8", "env",
                             "VELLUMO_CHINESE", "env", "VELLUMO_NOT_SET"},
                            options);
    ASSERT_TRUE(child);
    EXPECT_EQ(lines(readAllOut(*child)),
              (std::vector<std::string>{"VELLUMO_INHERITED=from parent", "vellumo_replaced=new", "PYTHONUTF8=1",
                                        "VELLUMO_CHINESE=值 😀", "VELLUMO_NOT_SET unset"}));
}

TEST(ChildProcessWindows, WorkingFolder) {
    TempDir dir;
    const std::string folder = utf8Path(dir.path()) + "\\工作 dir";
    ASSERT_TRUE(CreateDirectoryW(toWide(folder).c_str(), nullptr));
    ProcessOptions options;
    options.workDir = folder;
    auto child = startChild({"cwd"}, options);
    ASSERT_TRUE(child);
    const auto got = lines(readAllOut(*child));
    ASSERT_EQ(got.size(), 1u);
    // Compared as paths, so a difference in the kind of separator does not matter. Going through
    // toWide keeps the Chinese letters from being read in the system code page.
    EXPECT_EQ(std::filesystem::path(toWide(got[0])), std::filesystem::path(toWide(folder)));

    options.workDir = folder + "\\missing";
    // Calls start directly because startOk would record this expected error as a test failure.
    EXPECT_FALSE(ChildProcess::start(ProcessOptions{testChild(), {"cwd"}, options.workDir, {}}).ok());
}

// Reads stdout on a thread of its own; reports whether it reached the end within `limit`. The limit
// only guards against a hang: the child would otherwise hold the pipe for a minute.
bool drainsWithin(ChildProcess& child, std::chrono::seconds limit, std::string* text = nullptr) {
    auto reader = std::async(std::launch::async, [&child] { return readAllOut(child); });
    if (reader.wait_for(limit) != std::future_status::ready) {
        // The kill has to come before the wait: the reader is blocked on the pipe and uses child
        // by reference, so it must finish before this function returns. On this path `text` is
        // left untouched.
        child.kill();
        reader.wait();
        return false;
    }
    if (text) *text = reader.get();
    return true;
}

TEST(ChildProcessWindows, KillEndsTheWholeTreeThatHoldsThePipes) {
    auto child = startChild({"grandchild", "sleep", "60000"});
    ASSERT_TRUE(child);
    // Wait for the grandchild's own line, so it is running and holding the pipe.
    std::string seen;
    char buf[256];
    while (seen.find("grandchild-started") == std::string::npos) {
        auto n = child->readOut(buf, sizeof buf);
        // Without this check an ended stream would keep returning 0 bytes and the loop would never
        // finish.
        ASSERT_TRUE(n.ok() && n.value() > 0) << "stream ended early: " << seen;
        seen.append(buf, n.value());
    }
    const auto pidPos = seen.find("pid ");
    ASSERT_NE(pidPos, std::string::npos) << seen;
    const DWORD grandchildPid = std::stoul(seen.substr(pidPos + 4));

    child->kill();
    EXPECT_TRUE(drainsWithin(*child, 20s)) << "the pipe stayed open after kill()";
    EXPECT_FALSE(child->wait().success());

    // A null handle is taken to mean that the grandchild is already gone. Otherwise it gets ten
    // seconds to end, since termination is not instantaneous.
    HANDLE g = OpenProcess(SYNCHRONIZE, FALSE, grandchildPid);
    if (g) {
        EXPECT_EQ(WaitForSingleObject(g, 10000), WAIT_OBJECT_0) << "the grandchild survived";
        CloseHandle(g);
    }
    child->kill();  // idempotent after the end
}

TEST(ChildProcessWindows, DestroyingARunningChildKillsIt) {
    auto child = startChild({"out", "up", "sleep", "60000"});
    ASSERT_TRUE(child);
    char buf[16];
    // Output from the child proves that it is running before it is destroyed.
    ASSERT_TRUE(child->readOut(buf, sizeof buf).ok());
    // Opened before the reset: an open handle keeps the process object alive and its id from being
    // reused, so the wait below is about this very child.
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child->pid()));
    ASSERT_TRUE(h);
    child.reset();
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    CloseHandle(h);
}

TEST(ChildProcessWindows, ConcurrentStartsDoNotInheritEachOthersPipes) {
    // One thread keeps starting long sleepers while another starts short children; a short child's
    // stream must end when it exits, which fails if a sleeper inherited its pipe's write end.
    std::vector<std::unique_ptr<ChildProcess>> sleepers;
    std::atomic<bool> done{false};
    std::thread starter([&] {
        while (!done && sleepers.size() < 24) {
            if (auto s = startChild({"sleep", "60000"})) sleepers.push_back(std::move(s));
        }
    });
    bool allEnded = true;
    for (int i = 0; i < 12 && allEnded; ++i) {
        auto child = startChild({"out", "short"});
        // startOk has already recorded the failure, so the loop only has to stop.
        if (!child) break;
        std::string text;
        allEnded = drainsWithin(*child, 20s, &text);
        // After a timeout text is still empty, so expecting "" avoids a second failure for the
        // same cause.
        EXPECT_EQ(text, allEnded ? "short\n" : "");
    }
    // Set before join(), which would otherwise wait until the starter had all 24 sleepers.
    done = true;
    starter.join();
    EXPECT_TRUE(allEnded) << "a short child's pipe was held by a concurrently started process";
    for (auto& s : sleepers) s->kill();
}

}  // namespace
}  // namespace vellumo
