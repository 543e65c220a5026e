// Installing an update on Windows: the installer file, the batch script's exact bytes, and the
// detached start that has to outlive the client. Wine's cmd has no `timeout`, so a stand-in on PATH
// plays it (and, like the real one, refuses a redirected standard input).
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

TEST(UpdateLaunchWindows, ScriptText) {
    const struct {
        const char* name;
        std::string installer, script, text;
    } cases[] = {
        {"plain", R"(C:\Users\li\AppData\Local\Temp\vellumo-update-123.exe)",
         R"(C:\Users\li\AppData\Local\Temp\run_vellumo_installer.bat)",
         "@echo off\r\n"
         "timeout /t 3 /nobreak > NUL\r\n"
         "start \"\" \"C:\\Users\\li\\AppData\\Local\\Temp\\vellumo-update-123.exe\" /S\r\n"
         "(goto) 2>nul & del \"C:\\Users\\li\\AppData\\Local\\Temp\\run_vellumo_installer.bat\"\r\n"},
        {"percent signs doubled in both paths", R"(C:\T\100%\a%PATH%b.exe)", R"(C:\T\100%\run_vellumo_installer.bat)",
         "@echo off\r\n"
         "timeout /t 3 /nobreak > NUL\r\n"
         "start \"\" \"C:\\T\\100%%\\a%%PATH%%b.exe\" /S\r\n"
         "(goto) 2>nul & del \"C:\\T\\100%%\\run_vellumo_installer.bat\"\r\n"},
        // cmd would read UTF-8 in the console's code page: the script names only itself and its
        // folder, whose paths cmd has in UTF-16.
        {"letters outside ASCII: the installer through the script's folder",
         "C:\\Users\\李 雷\\临时 文件\\vellumo-update-7.exe", "C:\\Users\\李 雷\\临时 文件\\run_vellumo_installer.bat",
         "@echo off\r\n"
         "timeout /t 3 /nobreak > NUL\r\n"
         "start \"\" \"%~dp0vellumo-update-7.exe\" /S\r\n"
         "(goto) 2>nul & del \"%~f0\"\r\n"},
        {"letters outside ASCII with the installer elsewhere: both paths as they are",
         "D:\\下载\\vellumo-update-7.exe", "C:\\Users\\李 雷\\run_vellumo_installer.bat",
         "@echo off\r\n"
         "timeout /t 3 /nobreak > NUL\r\n"
         "start \"\" \"D:\\下载\\vellumo-update-7.exe\" /S\r\n"
         "(goto) 2>nul & del \"C:\\Users\\李 雷\\run_vellumo_installer.bat\"\r\n"},
        {"characters cmd treats specially are safe inside the quotes", R"(C:\A & B (x) ^!\v.exe)",
         R"(C:\A & B (x) ^!\run_vellumo_installer.bat)",
         "@echo off\r\n"
         "timeout /t 3 /nobreak > NUL\r\n"
         "start \"\" \"C:\\A & B (x) ^!\\v.exe\" /S\r\n"
         "(goto) 2>nul & del \"C:\\A & B (x) ^!\\run_vellumo_installer.bat\"\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(updateScriptText(c.installer, c.script), c.text) << c.name;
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

    auto script = writeUpdateScript(dir, installer);
    ASSERT_TRUE(script.ok()) << script.error().text();
    EXPECT_EQ(script.value(), dir + "\\run_vellumo_installer.bat");
    EXPECT_EQ(slurp(script.value()), updateScriptText(installer, script.value()));
    EXPECT_THAT(slurp(script.value()), StartsWith("@echo off\r\n")) << "no byte-order mark";

    auto missing = writeUpdateScript(dir + "\\missing", installer);
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error().text(), StartsWith("open " + dir + "\\missing\\run_vellumo_installer.bat: "));
}

TEST(UpdateLaunchWindows, StartInAMissingFolderIsAnError) {
    TempDir tmp;
    const auto err = startUpdateScript(utf8Path(tmp.path()) + "\\missing\\run_vellumo_installer.bat");
    ASSERT_TRUE(err);
    EXPECT_THAT(err->text(), StartsWith("exec cmd: "));
}

// Wine's cmd rejects the label-less `(goto)` and skips the rest of that line, so there the script
// cannot delete itself; Windows runs the line as written.
bool onWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// An update folder named so that a naive script or command line breaks: a space, & and
// parentheses, and either % (the script names its paths) or Chinese (the script names only
// itself). Wine's cmd expands % again inside what %~dp0 gives, which Windows does not, so the two
// are not combined here. The folder holds a copy of the installer stand-in and the script, and the
// stand-in timeout.exe is first on PATH.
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
        auto script = writeUpdateScript(dir_, installer_);
        ASSERT_TRUE(script.ok()) << script.error().text();
        script_ = script.value();
        path_.emplace("PATH", testing::besideTestProgram("fake_timeout") + ";" +
                                  environmentVariable("PATH").value_or(""));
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

    // After the script has run: the installer got exactly /S, after the timeout had waited its 3 s
    // with a console for input, and the script is gone.
    void expectScriptRan() {
        // Bounded generously: on a loaded machine Wine takes its time over `start`.
        ASSERT_TRUE(waitUntil([&] { return exists(installerRecord()); }, 60s, "the installer stand-in's record"))
            << "timeout stand-in saw: " << slurp(timeoutRecord_) << (exists(script_) ? "the script is still there" : "");
        const auto got = lines(slurp(installerRecord()));
        ASSERT_EQ(got.size(), 2u) << slurp(installerRecord());
        EXPECT_EQ(got[1], "/S");
        EXPECT_TRUE(exists(installer_)) << "the installer file stays";

        const auto waited = lines(slurp(timeoutRecord_));
        ASSERT_EQ(waited.size(), 3u) << slurp(timeoutRecord_);
        EXPECT_EQ(waited[0], "/t 3 /nobreak");
        EXPECT_EQ(waited[1], "stdin console") << "timeout needs cmd's own console as its input";
        ASSERT_THAT(waited[2], StartsWith("done tick "));
        EXPECT_LE(std::stoull(waited[2].substr(10)), std::stoull(got[0].substr(5)))
            << "the installer started before the wait was over";
        if (!onWine()) waitUntil([&] { return !exists(script_); }, 30s, "the script to delete itself");
    }

    TempDir tmp_;
    std::string dir_, installer_, script_, timeoutRecord_;
    std::optional<ScopedEnv> path_, record_;
};

TEST_P(DetachedStart, ScriptOutlivesTheJobOfTheProcessThatStartedIt) {
    // A job like the one a launcher may put the client in: it ends every process in it when
    // closed, and allows leaving it.
    OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
    ASSERT_TRUE(job);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    ASSERT_TRUE(SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits));

    const std::string ready = utf8Path(tmp_.path()) + "\\ready.txt";
    std::wstring commandLine = L"\"" + toWide(testing::besideTestProgram("vellumo_update_starter.exe")) + L"\" \"" +
                               toWide(script_) + L"\" \"" + toWide(ready) + L"\"";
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
    // The client goes away while the script is still in its wait.
    ASSERT_FALSE(exists(installerRecord())) << "the script was done before the job closed";
    job.reset();
    ASSERT_EQ(WaitForSingleObject(starter.get(), 10000), WAIT_OBJECT_0) << "closing the job did not end the starter";
    expectScriptRan();
}

TEST_P(DetachedStart, RunsFromAJobThatForbidsLeavingIt) {
    // ChildProcess's job allows no breakaway: the start falls back to staying in it.
    const std::string ready = utf8Path(tmp_.path()) + "\\ready.txt";
    ProcessOptions options;
    options.program = testing::besideTestProgram("vellumo_update_starter.exe");
    options.args = {script_, ready};
    auto starter = ChildProcess::start(options);
    ASSERT_TRUE(starter.ok()) << starter.error().text();
    ASSERT_TRUE(waitUntil([&] { return exists(ready); }, 30s, "the starter to start the script"));
    ASSERT_EQ(slurp(ready), "started");
    expectScriptRan();
}

INSTANTIATE_TEST_SUITE_P(Folders, DetachedStart, ::testing::Values("100% (a&b) x", "更新 文件 (a&b)"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "PercentAmpersandParentheses" : "Chinese");
                         });

}  // namespace
}  // namespace vellumo
