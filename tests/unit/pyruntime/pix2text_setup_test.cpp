/*
 * Drives the setup of pip and Pix2Text against a fake interpreter and checks the commands it ran,
 * the lines it logged and the error it returned. A test describes an installation as a JSON state,
 * hands it to fake.install, calls the runtime and compares the recorded argument lists. The
 * runtime remembers ready answers, so tests that change the state between calls drop that cache or
 * move the clock where a stale answer would matter. The last fixture adds a packages folder on
 * disk and tests when a start may skip its checks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "oshelpers/app_paths.h"
#include "pyruntime/python_runtime.h"
#include "support/fake_mirror.h"
#include "support/runtime_fixture.h"

namespace vellumo {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vellumo::testing::FakeMirror;
using Argv = std::vector<std::string>;

// Kept for its initialiser: the registration has to happen while the program starts, before the
// tests run. The code below never reads the pointer.
[[maybe_unused]] FakeMirror* const mirror = vellumo::testing::registerFakeMirror();
const std::string kIndex = FakeMirror::kPackageIndex;

// Compared as one whole argument, so it must match the runtime's script character for character;
// one differing space makes the counts below 0.
const std::string kValidation =
    "from PIL import Image; from pix2text import Pix2Text; from pix2text.serve import start_server; "
    "import anyio, fastapi, starlette, uvicorn; print('Pix2Text import ok')";

// The healthy baseline. It is returned by value, so a test can add its own fault without touching
// the others.
Json installedState() {
    return {{"modules", {"pix2text", "PIL", "anyio", "fastapi", "multipart", "starlette", "uvicorn"}},
            {"packages", {{"pix2text", "1.1.4"}, {"pillow", "11"}}}};
}

// pipInstall({"cnstd", "torch"}) gives -m pip install --upgrade cnstd torch -i and the index. The
// order of the names counts in the comparison.
Argv pipInstall(std::vector<std::string> names) {
    Argv a{"-m", "pip", "install", "--upgrade"};
    a.insert(a.end(), names.begin(), names.end());
    a.push_back("-i");
    a.push_back(kIndex);
    return a;
}

class Pix2TextSetup : public vellumo::testing::RuntimeFixture {
protected:
    // Keeps the order in which the installs ran. Recorded lists start after the interpreter's
    // path, and one like {"--version"} has a single element, so the size is tested before c[1] and
    // c[2] are read. An upgrade of pip itself is listed too.
    std::vector<Argv> installs() const {
        std::vector<Argv> out;
        for (auto& c : fake.calls())
            if (c.size() > 2 && c[1] == "pip" && c[2] == "install") out.push_back(c);
        return out;
    }
    // Matches whole argument lists, not beginnings; each equal list adds 1.
    int count(const Argv& argv) const {
        int n = 0;
        for (auto& c : fake.calls()) n += c == argv;
        return n;
    }
};

// Both probes run, the interpreter first and then pip, yet neither may appear in the log.
TEST_F(Pix2TextSetup, WorkingPipRunsNoLoggedCommand) {
    fake.install();
    EXPECT_FALSE(runtime.EnsurePip());
    EXPECT_TRUE(scopedLines().empty());
    EXPECT_THAT(fake.calls(), ElementsAre(Argv{"--version"}, Argv{"-m", "pip", "--version"}));
}

TEST_F(Pix2TextSetup, PipIsInitialisedWhenMissing) {
    fake.install({{"pip", false}});
    EXPECT_FALSE(runtime.EnsurePip());
    EXPECT_EQ(count({"-m", "ensurepip", "--upgrade"}), 1);
    EXPECT_THAT(scopedLines(), Contains(StartsWith("pip|> ")));
    // The failed probe from before ensurepip must not linger as the answer.
    EXPECT_TRUE(runtime.IsPipReady());
}

TEST_F(Pix2TextSetup, PipFailures) {
    struct Case {
        Json state;
        std::string text;
    };
    // Two different ends: ensurepip itself fails and its output becomes part of the error, or it
    // exits cleanly and a further look at pip finds it still unusable.
    const std::vector<Case> cases = {
        {{{"pip", false}, {"ensurepip_exit", 1}}, "pip 初始化失败: exit status 1\nensurepip failed\n"},
        {{{"pip", false}, {"ensurepip_enables_pip", false}}, "pip 初始化完成，但 python -m pip 仍不可用"},
    };
    for (const Case& tc : cases) {
        fake.install(tc.state);
        // Both rounds share one runtime, and an answer remembered from the first could hide the
        // second state.
        runtime.invalidateReadyCache();
        auto err = runtime.EnsurePip();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text(), tc.text);
    }
}

// With pip show finding the package, no first installation is needed. One dependency check and one
// validation then make up the whole run.
TEST_F(Pix2TextSetup, EverythingInstalledValidatesInPassZeroAndConfirmsTheCache) {
    fake.install(installedState());
    EXPECT_FALSE(runtime.EnsurePix2Text());
    EXPECT_TRUE(installs().empty());
    EXPECT_EQ(count({"-m", "pip", "show", "pix2text"}), 1);
    EXPECT_EQ(count({"-m", "pip", "check"}), 1);
    EXPECT_EQ(count({"-c", kValidation}), 1);
    EXPECT_THAT(scopedLines(), Contains("Pix2Text校验|Pix2Text import ok"));

    fake.clearCalls();
    EXPECT_TRUE(runtime.IsPix2TextReadyQuick());
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(Pix2TextSetup, FirstInstallationUpgradesPipThenInstallsPix2Text) {
    fake.install();
    EXPECT_FALSE(runtime.EnsurePix2Text());
    EXPECT_THAT(installs(), ElementsAre(pipInstall({"pip"}), pipInstall({"pix2text"})));
    const auto calls = fake.calls();
    // Positions in the call list are compared: the package must be installed before its
    // dependencies are checked.
    const auto firstCheck = std::find(calls.begin(), calls.end(), Argv{"-m", "pip", "check"});
    const auto lastInstall = std::find(calls.begin(), calls.end(), pipInstall({"pix2text"}));
    EXPECT_LT(lastInstall - calls.begin(), firstCheck - calls.begin());
}

TEST_F(Pix2TextSetup, InstallationFailures) {
    struct Case {
        const char* name;
        Json state;
        std::string prefix;
    };
    // The error is the failed stage, the exit status and then the command's output. Neither
    // failure may reach the validation script.
    const std::vector<Case> cases = {
        {"pip upgrade", {{"fail_commands", {{{"match", "install --upgrade pip"}, {"output", "no network"}}}}},
         "pip 升级失败: exit status 1\nno network\n"},
        {"first installation", {{"install_fails", {{"pix2text", "ERROR: No matching distribution found for pix2text"}}}},
         "Pix2Text 安装失败: exit status 1\nERROR: No matching distribution found for pix2text\n"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        fake.install(tc.state);
        runtime.invalidateReadyCache();
        auto err = runtime.EnsurePix2Text();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text(), tc.prefix);
        EXPECT_EQ(count({"-c", kValidation}), 0);
    }
}

TEST_F(Pix2TextSetup, MissingModuleNamedByTheValidationIsInstalled) {
    Json s = installedState();
    // The fake's import of pix2text fails over cv2 until the matching package is installed. The
    // module cv2 comes from opencv-python, so the name in the error cannot go to pip unchanged.
    // Two validations run: one fails, and one passes after the install.
    s["import_needs"] = {{"pix2text", {"cv2"}}};
    fake.install(s);
    EXPECT_FALSE(runtime.EnsurePix2Text());
    EXPECT_THAT(installs(), ElementsAre(pipInstall({"opencv-python"})));
    EXPECT_EQ(count({"-c", kValidation}), 2);
    EXPECT_THAT(scopedLines(), Contains("依赖修复|> \"" + fake.interpreter().string() +
                                       "\" \"-m\" \"pip\" \"install\" \"--upgrade\" \"opencv-python\" \"-i\" \"" + kIndex + "\""));
}

TEST_F(Pix2TextSetup, UnnamedValidationFailureReinstallsOnceThenGivesUp) {
    Json s = installedState();
    // This error names no missing module, so the only remedy left is to reinstall pix2text itself.
    // When the second validation fails the same way, its full traceback is returned and no further
    // install is tried.
    s["import_errors"] = {{"pix2text", "ImportError: DLL load failed while importing _C"}};
    fake.install(s);
    auto err = runtime.EnsurePix2Text();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "Pix2Text 校验失败: exit status 1\nTraceback (most recent call last):\n"
                           "  File \"<string>\", line 1, in <module>\nImportError: DLL load failed while importing _C\n");
    EXPECT_THAT(installs(), ElementsAre(pipInstall({"pix2text"})));
    EXPECT_EQ(count({"-c", kValidation}), 2);
}

TEST_F(Pix2TextSetup, ReinstallFailureInPassZeroIsReturned) {
    Json s = installedState();
    s["import_errors"] = {{"pix2text", "ImportError: broken"}};
    s["install_fails"] = {{"pix2text", "disk full"}};
    fake.install(s);
    auto err = runtime.EnsurePix2Text();
    ASSERT_TRUE(err);
    // The error of the reinstall is returned, not the ImportError that led to it.
    EXPECT_EQ(err->text(), "Pix2Text 修复安装失败: exit status 1\ndisk full\n");
}

TEST_F(Pix2TextSetup, SixPassesAtMost) {
    Json s = installedState();
    // One more missing module than there are passes. Each pass checks, validates and installs the
    // one module named: m1 in the first, m6 in the sixth. No validation follows that last install,
    // so the error still names m6 and m7 is never reached.
    s["import_needs"] = {{"pix2text", {"m1", "m2", "m3", "m4", "m5", "m6", "m7"}}};
    fake.install(s);
    auto err = runtime.EnsurePix2Text();
    ASSERT_TRUE(err);
    EXPECT_THAT(err->text(), StartsWith("Pix2Text 校验失败: exit status 1\n"));
    EXPECT_THAT(err->text(), HasSubstr("No module named 'm6'"));
    EXPECT_EQ(count({"-c", kValidation}), 6);
    EXPECT_EQ(count({"-m", "pip", "check"}), 6);
    EXPECT_THAT(installs(), ElementsAre(pipInstall({"m1"}), pipInstall({"m2"}), pipInstall({"m3"}), pipInstall({"m4"}),
                                        pipInstall({"m5"}), pipInstall({"m6"})));
}

TEST_F(Pix2TextSetup, MissingModuleThatCannotBeInstalledStopsAtOnce) {
    Json s = installedState();
    // The module fitz is installed as PyMuPDF. The error names the module, and the single
    // validation shows that no further pass begins after the failed install.
    s["import_needs"] = {{"pix2text", {"fitz"}}};
    s["install_fails"] = {{"PyMuPDF", "ERROR: no wheel"}};
    fake.install(s);
    auto err = runtime.EnsurePix2Text();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "安装缺失模块 fitz 失败: exit status 1\nERROR: no wheel\n");
    EXPECT_EQ(count({"-c", kValidation}), 1);
}

TEST_F(Pix2TextSetup, DependencyCheckRepairsWatchedRequirementsOnly) {
    Json s = installedState();
    s["packages"]["cnocr"] = "2.3";
    // Three requirements are missing: torch, cnstd and olefile. Only the first two are watched,
    // and they go into one pip command. The repair reports success although olefile is still
    // missing, because a successful install ends it without an error.
    s["requires"] = {{"pix2text", {"torch", "cnocr"}}, {"cnocr", {"cnstd"}}, {"pillow", {"olefile"}}};
    fake.install(s);
    EXPECT_FALSE(runtime.RepairPix2TextDependencies());
    EXPECT_THAT(installs(), ElementsAre(pipInstall({"cnstd", "torch"})));
    EXPECT_THAT(scopedLines(), Contains(StartsWith("依赖检查|> ")));
    EXPECT_THAT(scopedLines(), Contains("依赖检查|pix2text 1.1.4 requires torch, which is not installed."));

    // Now only the unwatched problem is left: nothing to install, the check's own error comes back.
    fake.clearCalls();
    auto err = runtime.RepairPix2TextDependencies();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "exit status 1");
    EXPECT_TRUE(installs().empty());
}

TEST_F(Pix2TextSetup, IncompleteDependencyCheckIsLoggedAndTheValidationDecides) {
    Json s = installedState();
    // A version conflict makes the check fail without any package being absent. The failure is
    // logged, and the passing validation makes the whole run succeed.
    s["pip_check_extra"] = {"pix2text 1.1.4 has requirement numpy<2, but you have numpy 2.1."};
    fake.install(s);
    EXPECT_FALSE(runtime.EnsurePix2Text());
    EXPECT_THAT(scopedLines(), Contains("依赖修复|依赖检查未完全通过: exit status 1"));

    // Here the repair's own install fails, and that too is only logged. The import still works, so
    // the result is success.
    Json failing = installedState();
    failing["requires"] = {{"pix2text", {"cnocr"}}};
    failing["install_fails"] = {{"cnocr", "no cnocr today"}};
    fake.install(failing);
    // Emptied so that the line found below comes from this second run.
    clearLogs();
    EXPECT_FALSE(runtime.EnsurePix2Text());
    EXPECT_THAT(scopedLines(), Contains("依赖修复|依赖检查未完全通过: 依赖安装失败: exit status 1\nno cnocr today\n"));
}

TEST_F(Pix2TextSetup, InstallMissingModule) {
    fake.install();
    // A blank name counts as nothing to do: success, and no process is started.
    EXPECT_FALSE(runtime.InstallMissingModule("   "));
    EXPECT_TRUE(fake.calls().empty());

    // Fills the ready cache, so the install below runs pip directly with no version probe before
    // it.
    EXPECT_TRUE(runtime.IsPythonReady());
    fake.clearCalls();
    // The name is trimmed and cut to its top-level module before the lookup: " PIL.Image " becomes
    // PIL, which is installed as pillow.
    EXPECT_FALSE(runtime.InstallMissingModule(" PIL.Image "));
    EXPECT_THAT(fake.calls(), ElementsAre(pipInstall({"pillow"})));

    // A name taken from a tool's output never becomes an option of pip.
    fake.clearCalls();
    const MaybeError option = runtime.InstallMissingModule("--index-url=http://attacker.invalid/simple");
    ASSERT_TRUE(option);
    EXPECT_EQ(option->text(), "安装缺失模块 --index-url=http://attacker.invalid/simple 失败: 这不是模块名");
    EXPECT_TRUE(fake.calls().empty());

    // The cache was emptied: the next status report checks again.
    fake.clearCalls();
    EXPECT_TRUE(runtime.IsPythonReady());
    EXPECT_THAT(fake.calls(), ElementsAre(Argv{"--version"}));
    EXPECT_THAT(scopedLines(), Not(Contains(HasSubstr("--version"))));
}

TEST_F(Pix2TextSetup, ThePrivatePythonRunsInTheAppDataFolderWithoutTheUsersPythonVariables) {
    // Started from a folder where anyone may have left a "pip" package, with variables that would
    // change what Python imports.
    testing::TempDir elsewhere;
    // With -m and -c Python puts the current folder at the front of its import path, so the folder
    // a process starts in can change what it imports.
    std::filesystem::create_directories(elsewhere.path() / "pip");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(elsewhere.path());
    testing::ScopedEnv path("PYTHONPATH", elsewhere.path().string());
    testing::ScopedEnv startup("PYTHONSTARTUP", (elsewhere.path() / "x.py").string());
    fake.install(installedState());
    const MaybeError err = runtime.EnsurePix2Text();
    // The current folder belongs to the whole process. It is put back before the assertion, which
    // may leave the test early and would strand later tests in a folder about to be deleted.
    std::filesystem::current_path(previous);
    ASSERT_FALSE(err) << err->text();

    const auto records = fake.callRecords();
    ASSERT_FALSE(records.empty());
    // These show that the loop really saw both a pip command and a script, not just version
    // probes.
    bool sawPip = false, sawScript = false;
    for (const Json& r : records) {
        const auto argv = r.at("argv").get<Argv>();
        sawPip = sawPip || (argv.size() > 1 && argv[1] == "pip");
        sawScript = sawScript || argv[0] == "-c";
        EXPECT_EQ(r.at("cwd").get<std::string>(), appDataDir()) << r.dump();
        // Only the two encoding variables may reach the child; the PYTHONPATH and PYTHONSTARTUP
        // set above must not.
        for (const auto& name : r.at("python_env").get<Argv>())
            EXPECT_TRUE(name == "PYTHONUTF8" || name == "PYTHONIOENCODING") << name << " in " << r.dump();
    }
    EXPECT_TRUE(sawPip && sawScript);
}

// A site-packages folder beside the fake interpreter, as the real layout has one.
class RememberedRuntime : public Pix2TextSetup {
protected:
    // Set after the base fixture's constructor and before SetUp, so installDir must have its value
    // by then.
    std::filesystem::path site = installDir / "lib" / "python3.12" / "site-packages";
    void distribution(const std::string& folder, std::string_view record) {
        std::filesystem::create_directories(site / folder);
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the runtime looks at it.
        std::ofstream(site / folder / "RECORD", std::ios::binary | std::ios::trunc) << record;
    }
    // Prepares as a start does; answers whether any check ran (and that it succeeded).
    bool checksRun() {
        // Cleared first, so the comparison below ties the reported flag to the commands of this
        // run alone.
        fake.clearCalls();
        clock.advance(std::chrono::minutes(5));  // past the ready answers' own cache
        bool checked = false;
        const MaybeError err = runtime.PreparePix2Text(&checked);
        // An EXPECT, since an ASSERT cannot be used in a function that returns a value.
        EXPECT_FALSE(err) << err->text();
        EXPECT_EQ(checked, !fake.calls().empty());
        return checked;
    }
};

TEST_F(RememberedRuntime, AnUnchangedRuntimeRunsNoCheckUntilAnythingOfItChanges) {
    fake.install(installedState());
    distribution("pix2text-1.1.4.dist-info", "pix2text/__init__.py,,\n");
    distribution("pillow-11.0.0.dist-info", "PIL/__init__.py,,\n");
    ASSERT_TRUE(checksRun()) << "nothing remembered yet";
    EXPECT_FALSE(checksRun());
    EXPECT_TRUE(runtime.IsPythonReady() && runtime.IsPipReady() && runtime.IsPix2TextReadyQuick());
    EXPECT_TRUE(fake.calls().empty()) << "the ready answers came from the fingerprint too";

    struct Change {
        std::string what;
        std::function<void()> make;
    };
    // The changes build on one another and must keep their order: the fourth removes the folder
    // the first one added. The rename leaves the number of folders and their contents alone, so
    // folder names must count. The last touches no file, so emptying the cache must also drop the
    // remembered state.
    const std::vector<Change> changes = {
        {"a distribution added", [&] { distribution("opencv_python-4.10.0.dist-info", "cv2/__init__.py,,\n"); }},
        {"a version changed",
         [&] { std::filesystem::rename(site / "pillow-11.0.0.dist-info", site / "pillow-11.1.0.dist-info"); }},
        {"a RECORD grew", [&] { std::ofstream(site / "pix2text-1.1.4.dist-info" / "RECORD", std::ios::app) << "x,,\n"; }},
        {"a distribution removed", [&] { std::filesystem::remove_all(site / "opencv_python-4.10.0.dist-info"); }},
        {"the interpreter replaced", [&] { std::ofstream(fake.interpreter(), std::ios::app) << "\n# rebuilt\n"; }},
        {"a repair installed a module", [&] { runtime.invalidateReadyCache(); }},
    };
    for (const Change& c : changes) {
        // Made one at a time, each from a remembered state. The first run must then check, and the
        // second must not.
        c.make();
        EXPECT_TRUE(checksRun()) << c.what;
        EXPECT_FALSE(checksRun()) << c.what << ": the new state is remembered after its full pass";
    }

    // The user's own check, and an installation, always run the checks.
    fake.clearCalls();
    ASSERT_FALSE(runtime.EnsurePix2Text());
    EXPECT_THAT(fake.calls(), Contains(Argv{"-m", "pip", "check"}));
}

TEST_F(RememberedRuntime, NothingIsTrustedWithoutAPassOrWithoutThePackagesFolder) {
    // A failed pass remembers nothing.
    Json broken = installedState();
    broken["import_errors"] = {{"pix2text", "ImportError: DLL load failed while importing _C"}};
    fake.install(broken);
    distribution("pix2text-1.1.4.dist-info", "x,,\n");
    bool checked = false;
    // An error is expected here, and the flag must still say that checks ran.
    EXPECT_TRUE(runtime.PreparePix2Text(&checked));
    EXPECT_TRUE(checked);
    // The fake now answers as healthy. A full pass is still due, because the failed one left
    // nothing to compare with.
    fake.setState(installedState());
    EXPECT_TRUE(checksRun());
    EXPECT_FALSE(checksRun());
    // No packages folder: no fingerprint to compare, so every start checks.
    std::filesystem::remove_all(installDir / "lib");
    EXPECT_TRUE(checksRun());
    // The first run would check anyway because the folder vanished. This second one shows that
    // even a successful pass is not remembered without it.
    EXPECT_TRUE(checksRun());
}

}  // namespace
}  // namespace vellumo
