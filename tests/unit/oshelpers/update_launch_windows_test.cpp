// Installing an update on Windows: the installer file, the batch script's exact bytes, and the
// detached start that has to outlive the client, waits for it to end and keeps the checked installer
// from being changed. Wine has no `timeout`, so a stand-in in the system folder plays it (and, like
// the real one, refuses a redirected standard input).
#include "oshelpers/update_launch.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs_path.h"
#include "oshelpers/held_file.h"
#include "oshelpers/process.h"
#include "oshelpers/wide_windows.h"
#include "support/test_env.h"
#include "support/windows_test_programs.h"

namespace vellumo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

std::string slurp(const std::string& path) { return testing::readFile(fsPath(path)); }
bool exists(const std::string& path) { return fs::exists(fsPath(path)); }

// Polls `done` every 50 ms for at most `bound`; fails naming `what` when it never holds.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds bound, const std::string& what) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "waited " << bound.count() << " s for " << what;
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

TEST(UpdateLaunchWindows, Names) {
    EXPECT_EQ(kUpdateInstallerName, "vellumo-client-amd64-installer.exe");
    EXPECT_EQ(kUpdateScriptName, "run_vellumo_installer.bat");
}

// The wait for the client: until the lock file it holds can be read, at most 60 one-second
// rounds, timeout by its full path; then the lock is removed. `lock` as the script names it.
std::string waitingFor(const std::string& lock) {
    return "@echo off\r\n"
           "set /a n=0\r\n"
           ":wait\r\n"
           "if not exist \"" + lock + "\" goto run\r\n"
           "type \"" + lock + "\" >NUL 2>NUL\r\n"
           "if not errorlevel 1 goto run\r\n"
           "set /a n+=1\r\n"
           "if %n% GEQ 60 goto run\r\n"
           "\"%SystemRoot%\\System32\\timeout.exe\" /t 1 /nobreak > NUL\r\n"
           "goto wait\r\n"
           ":run\r\n"
           "del \"" + lock + "\" 2>NUL\r\n";
}

TEST(UpdateLaunchWindows, ScriptText) {
    const struct {
        const char* name;
        std::string installer, script, text;
    } cases[] = {
        {"plain", R"(C:\Users\li\AppData\Local\VellumoClient\updates\vellumo-update-123.exe)",
         R"(C:\Users\li\AppData\Local\VellumoClient\updates\run_vellumo_installer.bat)",
         waitingFor("C:\\Users\\li\\AppData\\Local\\VellumoClient\\updates\\run_vellumo_installer.lock") +
             "start \"\" \"C:\\Users\\li\\AppData\\Local\\VellumoClient\\updates\\vellumo-update-123.exe\" /S\r\n"
             "(goto) 2>nul & del \"C:\\Users\\li\\AppData\\Local\\VellumoClient\\updates\\run_vellumo_installer.bat\"\r\n"},
        {"percent signs doubled in both paths", R"(C:\T\100%\a%PATH%b.exe)", R"(C:\T\100%\run_vellumo_installer.bat)",
         waitingFor("C:\\T\\100%%\\run_vellumo_installer.lock") +
             "start \"\" \"C:\\T\\100%%\\a%%PATH%%b.exe\" /S\r\n"
             "(goto) 2>nul & del \"C:\\T\\100%%\\run_vellumo_installer.bat\"\r\n"},
        // cmd would read UTF-8 in the console's code page: the script names only itself and its
        // folder, whose paths cmd has in UTF-16.
        {"letters outside ASCII: the installer through the script's folder",
         "C:\\Users\\李 雷\\临时 文件\\vellumo-update-7.exe", "C:\\Users\\李 雷\\临时 文件\\run_vellumo_installer.bat",
         waitingFor("%~dp0run_vellumo_installer.lock") +
             "start \"\" \"%~dp0vellumo-update-7.exe\" /S\r\n"
             "(goto) 2>nul & del \"%~f0\"\r\n"},
        {"letters outside ASCII with the installer elsewhere: both paths as they are",
         "D:\\下载\\vellumo-update-7.exe", "C:\\Users\\李 雷\\run_vellumo_installer.bat",
         waitingFor("%~dp0run_vellumo_installer.lock") +
             "start \"\" \"D:\\下载\\vellumo-update-7.exe\" /S\r\n"
             "(goto) 2>nul & del \"C:\\Users\\李 雷\\run_vellumo_installer.bat\"\r\n"},
        {"characters cmd treats specially are safe inside the quotes", R"(C:\A & B (x) ^!\v.exe)",
         R"(C:\A & B (x) ^!\run_vellumo_installer.bat)",
         waitingFor("C:\\A & B (x) ^!\\run_vellumo_installer.lock") +
             "start \"\" \"C:\\A & B (x) ^!\\v.exe\" /S\r\n"
             "(goto) 2>nul & del \"C:\\A & B (x) ^!\\run_vellumo_installer.bat\"\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(updateScriptText(c.installer, c.script, 4242), c.text) << c.name;
    }
}

TEST(UpdateLaunchWindows, InstallerFilesAreNewEmptyAndNamedAfterTheirPattern) {
    TempDir tmp;
    const std::string dir = utf8Path(tmp.path()) + "\\临时 temp";
    fs::create_directory(fsPath(dir));
    auto a = createUpdateInstallerFile(dir);
    auto b = createUpdateInstallerFile(dir);
    ASSERT_TRUE(a.ok()) << a.error().text();
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_NE(a.value(), b.value());
    for (const auto& p : {a.value(), b.value()}) {
        EXPECT_THAT(p, StartsWith(dir + "\\vellumo-update-"));
        EXPECT_TRUE(std::regex_match(utf8Path(fsPath(p).filename()), std::regex(R"(vellumo-update-[0-9]+\.exe)"))) << p;
        EXPECT_TRUE(exists(p));
        EXPECT_EQ(slurp(p), "");
    }

    auto missing = createUpdateInstallerFile(dir + "\\missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error().text(), StartsWith("open " + dir + "\\missing\\vellumo-update-"));
}

TEST(UpdateLaunchWindows, ScriptIsWrittenAsUtf8WithoutMarkReplacingAnOldOne) {
    TempDir tmp;
    const std::string dir = utf8Path(tmp.path()) + "\\更新 50%";
    fs::create_directory(fsPath(dir));
    const std::string installer = dir + "\\vellumo-update-9.exe";
    const std::string old(4096, 'x');
    std::ofstream(fsPath(dir + "\\run_vellumo_installer.bat"), std::ios::binary) << old;

    auto script = writeUpdateScript(dir, installer, 4242);
    ASSERT_TRUE(script.ok()) << script.error().text();
    EXPECT_EQ(script.value(), dir + "\\run_vellumo_installer.bat");
    EXPECT_EQ(slurp(script.value()), updateScriptText(installer, script.value(), 4242));
    EXPECT_THAT(slurp(script.value()), StartsWith("@echo off\r\n")) << "no byte-order mark";

    auto missing = writeUpdateScript(dir + "\\missing", installer, 4242);
    ASSERT_FALSE(missing.ok());
    // The lock the script waits on is made first, beside it.
    EXPECT_THAT(missing.error().text(), StartsWith("open " + dir + "\\missing\\run_vellumo_installer.lock: "));
}

TEST(UpdateLaunchWindows, StartInAMissingFolderIsAnError) {
    TempDir tmp;
    const std::string installer = utf8Path(tmp.path()) + "\\vellumo-update-1.exe";
    std::ofstream(fsPath(installer), std::ios::binary) << "MZ";
    auto held = HeldFile::open(installer);
    ASSERT_TRUE(held.ok()) << held.error().text();
    const auto err = startUpdateScript(utf8Path(tmp.path()) + "\\missing\\run_vellumo_installer.bat", held.value());
    ASSERT_TRUE(err);
    EXPECT_THAT(err->text(), StartsWith("exec cmd: "));
}

// Wine's cmd rejects the label-less `(goto)` and skips the rest of that line, so there the script
// cannot delete itself; Windows runs the line as written.
bool onWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// An update folder named so that a naive script or command line breaks: a space, & and
// parentheses, and either % (the script names its paths) or Chinese (the script names only
// itself). Wine's cmd expands % again inside what %~dp0 gives, which Windows does not, so the two
// are not combined here. The folder holds a copy of the installer stand-in and the script. The
// script calls timeout.exe by its full path in the system folder, where Wine has none: the
// stand-in is put there (the prefix is the test run's own, thrown away afterwards).
class DetachedStart : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        dir_ = utf8Path(tmp_.path()) + "\\" + GetParam();
        ASSERT_TRUE(CreateDirectoryW(toWide(dir_).c_str(), nullptr));
        installer_ = dir_ + "\\vellumo-update-42.exe";
        // A link to the built program where the file system allows it: Wine now and then cannot
        // start an executable written a moment before, and a link writes nothing new.
        const std::wstring standin = toWide(testing::besideTestProgram("vellumo_installer_standin.exe"));
        if (!CreateHardLinkW(toWide(installer_).c_str(), standin.c_str(), nullptr)) {
            ASSERT_TRUE(CopyFileW(standin.c_str(), toWide(installer_).c_str(), TRUE)) << systemErrorText(GetLastError());
        }
        warmUp();
        wchar_t system[MAX_PATH];
        const UINT n = GetSystemDirectoryW(system, MAX_PATH);
        ASSERT_GT(n, 0u);
        const std::wstring timeout = std::wstring(system, n) + L"\\timeout.exe";
        if (onWine()) {
            CopyFileW(toWide(testing::besideTestProgram("fake_timeout\\timeout.exe")).c_str(), timeout.c_str(), FALSE);
        }
        script_ = dir_ + "\\run_vellumo_installer.bat";
        timeoutRecord_ = utf8Path(tmp_.path()) + "\\timeout.txt";
        record_.emplace("VELLUMO_FAKE_TIMEOUT_RECORD", timeoutRecord_);
    }

    // For a copy, a start of our own, retried, gets past Wine's refusal before cmd's single try.
    void warmUp() {
        ProcessOptions options;
        options.program = installer_;
        options.args = {"--warm-up"};
        for (int i = 0; i < 10; ++i) {
            auto child = ChildProcess::start(options);
            if (child.ok() && child.value()->wait().success()) return;
            std::this_thread::sleep_for(300ms);
        }
        FAIL() << "the copied installer stand-in never started";
    }

    std::string installerRecord() const { return installer_ + ".record"; }

    // While the client runs: the installer has not started, and the file it will start from can be
    // neither replaced nor written.
    void expectWaitingWithTheInstallerHeld() {
        std::this_thread::sleep_for(2500ms);
        EXPECT_FALSE(exists(installerRecord())) << "the installer started while the client still ran";
        const std::string other = utf8Path(tmp_.path()) + "\\other.exe";
        std::ofstream(fsPath(other), std::ios::binary) << "not the checked installer";
        EXPECT_FALSE(MoveFileExW(toWide(other).c_str(), toWide(installer_).c_str(), MOVEFILE_REPLACE_EXISTING))
            << "the checked installer was replaced";
        OwnedHandle w(CreateFileW(toWide(installer_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        EXPECT_FALSE(w) << "the checked installer could be opened for writing";
    }

    // After the script has run: the installer got exactly /S, only after the client had ended
    // (`clientEnded`, a GetTickCount64 reading), having waited with timeout (a console for input).
    void expectScriptRan(unsigned long long clientEnded) {
        // Bounded generously: on a loaded machine Wine takes its time over `start`.
        ASSERT_TRUE(waitUntil([&] { return exists(installerRecord()); }, 60s, "the installer stand-in's record"))
            << "timeout stand-in saw: " << slurp(timeoutRecord_) << (exists(script_) ? "the script is still there" : "");
        const auto got = lines(slurp(installerRecord()));
        ASSERT_EQ(got.size(), 2u) << slurp(installerRecord());
        EXPECT_EQ(got[1], "/S");
        EXPECT_GE(std::stoull(got[0].substr(5)), clientEnded) << "the installer started before the client ended";
        EXPECT_TRUE(exists(installer_)) << "the installer file stays";

        const auto waited = lines(slurp(timeoutRecord_));
        ASSERT_GE(waited.size(), 3u) << slurp(timeoutRecord_);
        ASSERT_EQ(waited.size() % 3, 0u) << slurp(timeoutRecord_);
        for (std::size_t i = 0; i < waited.size(); i += 3) {
            EXPECT_EQ(waited[i], "/t 1 /nobreak");
            EXPECT_EQ(waited[i + 1], "stdin console") << "timeout needs cmd's own console as its input";
        }
        if (!onWine()) waitUntil([&] { return !exists(script_); }, 30s, "the script to delete itself");
    }

    TempDir tmp_;
    std::string dir_, installer_, script_, timeoutRecord_;
    std::optional<ScopedEnv> record_;
};

TEST_P(DetachedStart, ScriptOutlivesTheJobOfTheProcessThatStartedIt) {
    // A job like the one a launcher may put the client in: it ends every process in it when
    // closed, and allows leaving it.
    OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
    ASSERT_TRUE(job);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    ASSERT_TRUE(SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits));

    // The starter plays the client: the script waits for it.
    const std::string ready = utf8Path(tmp_.path()) + "\\ready.txt";
    std::wstring commandLine = L"\"" + toWide(testing::besideTestProgram("vellumo_update_starter.exe")) + L"\" \"" +
                               toWide(dir_) + L"\" \"" + toWide(installer_) + L"\" \"" + toWide(ready) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi))
        << systemErrorText(GetLastError());
    OwnedHandle starter(pi.hProcess);
    OwnedHandle thread(pi.hThread);
    ASSERT_TRUE(AssignProcessToJobObject(job.get(), starter.get())) << systemErrorText(GetLastError());
    ResumeThread(thread.get());

    ASSERT_TRUE(waitUntil([&] { return exists(ready); }, 30s, "the starter to start the script"));
    ASSERT_EQ(slurp(ready), "started");
    expectWaitingWithTheInstallerHeld();
    // The client goes away while the script is still in its wait.
    const unsigned long long ended = GetTickCount64();
    job.reset();
    ASSERT_EQ(WaitForSingleObject(starter.get(), 10000), WAIT_OBJECT_0) << "closing the job did not end the starter";
    expectScriptRan(ended);
}

TEST_P(DetachedStart, RunsFromAJobThatForbidsLeavingIt) {
    // ChildProcess's job allows no breakaway: the start falls back to staying in it. The starter,
    // the client here, is slow to exit: it ends by itself some seconds after starting the script.
    const std::string ready = utf8Path(tmp_.path()) + "\\ready.txt";
    ProcessOptions options;
    options.program = testing::besideTestProgram("vellumo_update_starter.exe");
    options.args = {dir_, installer_, ready, "6000"};
    auto starter = ChildProcess::start(options);
    ASSERT_TRUE(starter.ok()) << starter.error().text();
    ASSERT_TRUE(waitUntil([&] { return exists(ready); }, 30s, "the starter to start the script"));
    ASSERT_EQ(slurp(ready), "started");
    expectWaitingWithTheInstallerHeld();
    ASSERT_TRUE(starter.value()->wait().success());
    expectScriptRan(std::stoull(slurp(ready + ".exit")));
}

INSTANTIATE_TEST_SUITE_P(Folders, DetachedStart, ::testing::Values("100% (a&b) x", "更新 文件 (a&b)"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "PercentAmpersandParentheses" : "Chinese");
                         });

}  // namespace
}  // namespace vellumo
