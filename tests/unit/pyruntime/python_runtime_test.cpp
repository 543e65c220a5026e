/*
 * Checks what the runtime takes as ready and how often it asks. A fake interpreter answers from a
 * state the test sets and records the arguments of its runs, so the tests compare the recorded
 * runs to see which answers came from the runtime's memory. A clock moved by hand stands for the
 * passing of time. Changing the fake's state does not clear a remembered positive answer; a test
 * that expects a new one has to invalidate first or move the clock by 30 s. The last test covers
 * the constraint variable meant for pip.
 */
#include "pyruntime/python_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/file_text.h"
#include "support/runtime_fixture.h"

namespace vellumo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using vellumo::testing::RuntimeFixture;
using vellumo::testing::ScopedEnv;
using vellumo::testing::TempDir;
using Argv = std::vector<std::string>;

// Gives the exact text the runtime passes after -c: exit code 0 if the module is found, 1 if not.
// The name goes in without escapes, so this helper suits plain names, and the test with quotes
// spells its text out.
std::string findSpecScript(const std::string& module) {
    return "import importlib.util; raise SystemExit(0 if importlib.util.find_spec(\"" + module + "\") else 1)";
}

using ReadinessChecks = RuntimeFixture;

TEST_F(ReadinessChecks, LayoutUnderTheLocalAppDataFolder) {
    EXPECT_EQ(runtime.installDir().value(), installDir.string());
    EXPECT_EQ(runtime.PythonPath().value(), (installDir / "bin" / "python3").string());
    EXPECT_EQ(runtime.ScriptsDir().value(), (installDir / "bin").string());
    EXPECT_EQ(runtime.P2TPath().value(), (installDir / "bin" / "p2t").string());

    ScopedEnv noLocal("LOCALAPPDATA", std::nullopt);
    ScopedEnv noXdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/someone");
    // The runtime object was made before the variables changed, so the folder is worked out at the
    // call and not kept from construction. Without LOCALAPPDATA and XDG_DATA_HOME it falls back to
    // the home folder.
    EXPECT_EQ(runtime.installDir().value(), "/home/someone/.local/share/Programs/Python/Python312");
}

TEST_F(ReadinessChecks, OnlyAPython312VersionTextIsReady) {
    struct Case {
        const char* version;
        int exit;
        bool ready;
    };
    for (const Case& tc : {Case{"Python 3.12.4", 0, true}, Case{"Python 3.12.10", 0, true}, Case{"Python 3.11.9", 0, false},
                           Case{"Python 3.12.10", 1, false}, Case{"Python 3.1", 0, false}}) {
        fake.install({{"version", tc.version}, {"version_exit", tc.exit}});
        // The first case is ready and its answer would be trusted for 30 s, so without this the
        // later cases would not be asked.
        runtime.invalidateReadyCache();
        EXPECT_EQ(runtime.IsPythonReady(), tc.ready) << tc.version << " exit " << tc.exit;
    }
}

// The test host's knob: another interpreter, checked against the release line it names.
TEST_F(ReadinessChecks, AnInterpreterNamedInTheSourcesIsUsedWithItsReleaseLine) {
    fake.install({{"version", "Python 3.11.7"}});
    RuntimeSources sources = runtimeSources();
    sources.pythonExe = (installDir / "bin" / "python3").string();
    sources.acceptedVersion = "3.11";
    // The named interpreter is used as it is: the private layout's folder is never consulted.
    std::filesystem::rename(installDir, dir / "elsewhere");
    sources.pythonExe = (dir / "elsewhere" / "bin" / "python3").string();
    PythonRuntime other("3.12.10", sources, clock.func());
    EXPECT_EQ(other.PythonPath().value(), sources.pythonExe);
    EXPECT_TRUE(other.IsPythonReady());

    // The same interpreter still answers 3.11.7; the accepted line is what differs, and that alone
    // turns the answer to not ready.
    sources.acceptedVersion = "3.12";
    PythonRuntime strict("3.12.10", sources, clock.func());
    EXPECT_FALSE(strict.IsPythonReady());
    EXPECT_FALSE(runtime.IsPythonReady());  // the layout's interpreter is gone
}

TEST_F(ReadinessChecks, PositiveAnswersAreTrustedForThirtySecondsNegativeOnesNever) {
    fake.install({{"pip", false}});
    EXPECT_FALSE(runtime.IsPipReady());
    EXPECT_FALSE(runtime.IsPipReady());
    EXPECT_EQ(fake.calls().size(), 2u);  // a negative answer is asked again

    fake.patchState({{"pip", true}});
    fake.clearCalls();
    EXPECT_TRUE(runtime.IsPythonReady());
    EXPECT_TRUE(runtime.IsPipReady());
    EXPECT_EQ(fake.calls().size(), 2u);

    // Reading the remembered answers at 29.999 s does not renew them: 1 ms later their age is
    // exactly 30 s and both are asked again.
    clock.advance(29s + 999ms);
    EXPECT_TRUE(runtime.IsPythonReady());
    EXPECT_TRUE(runtime.IsPipReady());
    EXPECT_EQ(fake.calls().size(), 2u);  // both from the cache

    clock.advance(1ms);  // 30 s after the answer: asked again
    EXPECT_TRUE(runtime.IsPythonReady());
    EXPECT_TRUE(runtime.IsPipReady());
    EXPECT_THAT(fake.calls(), ElementsAre(Argv{"--version"}, Argv{"-m", "pip", "--version"}, Argv{"--version"},
                                          Argv{"-m", "pip", "--version"}));

    fake.clearCalls();
    runtime.invalidateReadyCache();
    EXPECT_TRUE(runtime.IsPythonReady());
    EXPECT_TRUE(runtime.IsPipReady());
    EXPECT_EQ(fake.calls().size(), 2u);
}

TEST_F(ReadinessChecks, CallersAskingAtOnceShareOneCheck) {
    // A slow interpreter keeps the first check in flight while the others arrive.
    fake.install({{"sleep_seconds", 1.0}});
    std::vector<std::jthread> callers;
    std::atomic<int> ready{0};
    for (int i = 0; i < 6; ++i) callers.emplace_back([&] { ready += runtime.IsPythonReady() ? 1 : 0; });
    callers.clear();
    EXPECT_EQ(ready.load(), 6);
    EXPECT_EQ(fake.calls().size(), 1u);

    // A negative answer is shared by the callers waiting on it, and asked again afterwards.
    fake.patchState({{"version_exit", 1}});
    runtime.invalidateReadyCache();
    fake.clearCalls();
    ready = 0;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { ready += runtime.IsPythonReady() ? 1 : 0; });
    callers.clear();
    EXPECT_EQ(ready.load(), 0);
    EXPECT_EQ(fake.calls().size(), 1u);
    EXPECT_FALSE(runtime.IsPythonReady());
    EXPECT_EQ(fake.calls().size(), 2u);
}

TEST_F(ReadinessChecks, ModuleCheckStopsAtTheFirstMissingModule) {
    // anyio is left out. It is third in the order of the checks, so three runs are recorded and
    // the four modules after it are not asked.
    fake.install({{"modules", {"pix2text", "PIL", "fastapi", "multipart", "starlette", "uvicorn"}}});
    EXPECT_FALSE(runtime.IsPix2TextReadyQuick());
    EXPECT_THAT(fake.calls(), ElementsAre(Argv{"-c", findSpecScript("pix2text")}, Argv{"-c", findSpecScript("PIL")},
                                          Argv{"-c", findSpecScript("anyio")}));

    fake.patchState({{"modules", {"pix2text", "PIL", "anyio", "fastapi", "multipart", "starlette", "uvicorn"}}});
    fake.clearCalls();
    EXPECT_TRUE(runtime.IsPix2TextReadyQuick());
    EXPECT_EQ(fake.calls().size(), 7u);
    EXPECT_TRUE(runtime.IsPix2TextReadyQuick());
    EXPECT_EQ(fake.calls().size(), 7u);
}

TEST_F(ReadinessChecks, ModuleNameIsQuotedWithEscapes) {
    fake.install({{"modules", {"we\"ird\\name"}}});
    EXPECT_TRUE(runtime.IsModuleInstalled("we\"ird\\name"));
    EXPECT_FALSE(runtime.IsModuleInstalled("other"));
    // The quote and the backslash in we"ird\name get a backslash each, since the name sits inside
    // a Python string literal.
    EXPECT_EQ(fake.calls().at(0).at(1),
              "import importlib.util; raise SystemExit(0 if importlib.util.find_spec(\"we\\\"ird\\\\name\") else 1)");
}

TEST_F(ReadinessChecks, PackageCheckAsksPipFirst) {
    fake.install({{"pip", false}, {"packages", {{"pix2text", "1.1"}}}});
    EXPECT_FALSE(runtime.IsPackageInstalled("pix2text"));
    EXPECT_THAT(fake.calls(), ElementsAre(Argv{"-m", "pip", "--version"}));

    fake.patchState({{"pip", true}});
    fake.clearCalls();
    EXPECT_TRUE(runtime.IsPackageInstalled("pix2text"));
    EXPECT_FALSE(runtime.IsPackageInstalled("cnocr"));
    // The positive pip answer is remembered, so the second package check goes straight to pip
    // show.
    EXPECT_THAT(fake.calls(), ElementsAre(Argv{"-m", "pip", "--version"}, Argv{"-m", "pip", "show", "pix2text"},
                                          Argv{"-m", "pip", "show", "cnocr"}));
}

TEST_F(ReadinessChecks, MissingInterpreterIsNotReadyAndNothingIsLogged) {
    EXPECT_FALSE(runtime.IsPythonReady());
    EXPECT_FALSE(runtime.IsPipReady());
    EXPECT_FALSE(runtime.IsPix2TextReadyQuick());
    EXPECT_FALSE(runtime.IsPackageInstalled("pix2text"));
    // No invalidation is needed here, because the negative answers just given are not remembered.
    fake.install();
    EXPECT_TRUE(runtime.IsPythonReady());
    EXPECT_TRUE(scopedLines().empty());  // checks are never logged
}

// Every pip run is held to the constraints shipped with the client, also when the data folder's
// path has spaces and non-ASCII letters (pip splits the variable at white space).
TEST(PipConstraints, AFileURLNamingTheShippedConstraintsThenWhatTheClientWasGiven) {
    TempDir dir;
    ScopedEnv local("LOCALAPPDATA", (dir / "my data 数据").string());
    ScopedEnv none("PIP_CONSTRAINT", std::nullopt);
    auto env = pipConstraintEnv();
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(env[0].first, "PIP_CONSTRAINT");
    const std::string url = env[0].second;
    ASSERT_TRUE(url.starts_with("file:///")) << url;
    EXPECT_EQ(url.find(' '), std::string::npos) << url;
    // Decoded the way pip decodes it.
    std::string path;
    for (std::size_t i = 7; i < url.size(); ++i) {
        if (url[i] == '%') {
            path += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += url[i];
        }
    }
    EXPECT_EQ(path, (dir / "my data 数据" / "VellumoClient" / "pip-constraints.txt").string());
    const std::string text = readFileBytes(path).value();
    // The line breaks on both sides make this match a whole line of the file, not part of a longer
    // one.
    EXPECT_NE(text.find("\noptimum<2.2\n"), std::string::npos) << text;

    ScopedEnv given("PIP_CONSTRAINT", "/etc/pip/site.txt");
    EXPECT_EQ(pipConstraintEnv()[0].second, url + " /etc/pip/site.txt");
}

}  // namespace
}  // namespace vellumo
