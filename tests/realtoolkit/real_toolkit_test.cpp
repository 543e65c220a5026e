// The client's own code against the real Pix2Text package set (tests/realtoolkit/run.sh installs it
// and names its interpreter through VELLUMO_PYTHON_EXE / VELLUMO_PYTHON_VERSION). No model can be
// fetched here, so the real service and the real conversion end at model loading; everything up to
// that point is the toolkit's own. Tests that break the environment put it back before they end.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/endpoints.h"
#include "base/file_text.h"
#include "oshelpers/capture.h"
#include "p2t/pix2text_runner.h"
#include "p2t/service_process.h"
#include "pyruntime/dependency_repair.h"
#include "pyruntime/model_fetch.h"
#include "pyruntime/model_homes.h"
#include "pyruntime/python_runtime.h"
#include "support/log_recorder.h"
#include "support/test_env.h"

namespace vellumo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Ports of their own: the unit suites may run at the same time.
constexpr int64_t kServicePort = 23100;

class RealToolkit : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
    ScopedEnv tmp{"TMPDIR", (dir / "tmp").string()};
    LogRecorder log;
    PythonRuntime runtime{"3.12.10", runtimeSources()};
    std::string python;

    void SetUp() override {
        const char* exe = std::getenv("VELLUMO_PYTHON_EXE");
        ASSERT_TRUE(exe && *exe) << "VELLUMO_PYTHON_EXE names no interpreter: run tests/realtoolkit/run.sh";
        python = exe;
        fs::create_directories(dir / "tmp");
        runtime.SetLogger(log.func());
    }

    // pip run directly (not through the client) to break or restore the environment.
    CapturedRun pip(std::vector<std::string> args) {
        args.insert(args.begin(), {"-m", "pip"});
        auto run = captureProcess({python, args, "", {}, ProcessOptions::Output::Merged});
        EXPECT_TRUE(run.ok()) << "pip could not start";
        return run.ok() ? run.value() : CapturedRun{};
    }
    bool uninstall(const std::string& dist) { return pip({"uninstall", "-y", dist}).status.success(); }

    bool logged(std::string_view scope, std::string_view needle) {
        std::lock_guard lock(log.mu);
        for (const auto& [s, l] : log.entries) {
            if (s == scope && l.find(needle) != std::string::npos) return true;
        }
        return false;
    }
    std::string logText() {
        std::lock_guard lock(log.mu);
        std::string out;
        for (const auto& [s, l] : log.entries) out += s + "|" + l + "\n";
        return out;
    }
};

TEST_F(RealToolkit, ChecksAndTheImportValidationReportPix2TextReady) {
    EXPECT_TRUE(runtime.IsPythonReady());
    EXPECT_TRUE(runtime.IsPipReady());
    EXPECT_TRUE(runtime.IsPix2TextReadyQuick());
    EXPECT_TRUE(runtime.IsPackageInstalled("pix2text"));
    EXPECT_FALSE(runtime.IsModuleInstalled("vellumo_no_such_module"));

    const MaybeError err = runtime.EnsurePix2Text();
    EXPECT_FALSE(err) << err->text();
    EXPECT_TRUE(logged("Pix2Text校验", "Pix2Text import ok")) << logText();
    // Nothing was missing, so nothing was installed.
    EXPECT_FALSE(logged("依赖修复", "> ")) << logText();
}

// The switches every Pix2Text process gets, as the toolkit's own packages read them: no usage
// reports from either YOLO package or the hub library, no run-time pip installs, no probe for being
// online in the newer YOLO package, and their settings in the client's folder, not the user's.
TEST_F(RealToolkit, TheToolkitReadsTheQuietSwitches) {
    const char* script =
        "import doclayout_yolo.utils as d, ultralytics.utils as u, huggingface_hub.constants as h\n"
        "print(d.SETTINGS['sync'], d.AUTOINSTALL, u.SETTINGS['sync'], u.AUTOINSTALL, u.ONLINE,"
        " h.HF_HUB_DISABLE_TELEMETRY)\n"
        "print(d.SETTINGS.file)\nprint(u.SETTINGS.file)\n";
    // Twice: the newer package rewrites our one-line file into its whole schema on the first run,
    // and what it wrote must still say the same on the next.
    for (int run = 0; run < 2; ++run) {
        auto r = captureProcess({python, {"-c", script}, "", pix2textEnv(), ProcessOptions::Output::Separate});
        ASSERT_TRUE(r.ok()) << r.error().text();
        // The toolkit's own log lines (its merging of our file, on the first run) come first.
        const std::string& out = r.value().output;
        const std::size_t answer = out.rfind("False False False False False True\n");
        ASSERT_NE(answer, std::string::npos) << "run " << run << "\n" << out << r.value().errorOutput;
        const std::string dir = toolkitSettingsDir() + "/";
        const std::string files = out.substr(answer + 35);
        EXPECT_TRUE(files.starts_with(dir) && files.find("\n" + dir) != std::string::npos) << out;
    }
}

// The real pip check's report, and the real import errors, drive the client's repair.
TEST_F(RealToolkit, RepairPutsBackADependencyOfTheImportAndOneOfTheService) {
    ASSERT_TRUE(uninstall("PyMuPDF"));
    ASSERT_TRUE(uninstall("python-multipart"));

    const CapturedRun check = pip({"check"});
    EXPECT_FALSE(check.status.success());
    const auto found = missingPackagesFromPipCheck(check.output);
    const std::set<std::string> missing(found.begin(), found.end());
    EXPECT_EQ(missing.count("PyMuPDF") + missing.count("pymupdf"), 1u) << check.output;

    const MaybeError err = runtime.EnsurePix2Text();
    EXPECT_FALSE(err) << err->text();
    EXPECT_TRUE(runtime.IsModuleInstalled("fitz"));
    EXPECT_TRUE(runtime.IsModuleInstalled("multipart"));
    EXPECT_TRUE(logged("依赖修复", "pymupdf") || logged("依赖修复", "PyMuPDF")) << logText();
    EXPECT_TRUE(logged("依赖修复", "\"python-multipart\"")) << logText();
    EXPECT_TRUE(logged("Pix2Text校验", "Pix2Text import ok")) << logText();
}

// A release that installs but breaks the import: pip's check only calls it a conflict, but Python's
// own error names the half-missing module ("No module named 'anyio.to_thread'"), so the repair
// upgrades the distribution and the next pass validates.
TEST_F(RealToolkit, ADependencyPinnedToABreakingReleaseIsRepaired) {
    ASSERT_TRUE(pip({"install", "anyio==2.2.0"}).status.success());
    ASSERT_TRUE(runtime.ValidatePix2Text());  // broken indeed
    const MaybeError err = runtime.EnsurePix2Text();
    if (err) pip({"install", "--upgrade", "anyio"});  // leave the environment whole for the next test
    EXPECT_FALSE(err) << err->text();
    EXPECT_TRUE(logged("依赖修复", "\"install\" \"--upgrade\" \"anyio\"")) << logText();
    EXPECT_FALSE(pip({"show", "anyio"}).output.find("Version: 2.2.0") != std::string::npos);
}

// The real serve command imports the service module first: a missing module shows up in its own
// traceback, which the client reads and repairs from.
TEST_F(RealToolkit, TheServiceTracebackNamesAMissingModuleTheClientInstalls) {
    ASSERT_TRUE(uninstall("python-multipart"));
    Pix2TextRunner runner(runtime);
    runner.SetLogger(log.func());
    auto proc = runner.startServerProcess(python, kServicePort, false);
    ASSERT_TRUE(proc.ok()) << proc.error().text();
    proc.value()->waitExit();
    const std::string output = proc.value()->output();
    EXPECT_NE(output.find("Traceback"), std::string::npos) << output;
    const std::string module = missingModuleFromText(output);
    EXPECT_EQ(module, "python-multipart") << output;
    const MaybeError err = runtime.InstallMissingModule(module.empty() ? "python-multipart" : module);
    EXPECT_FALSE(err) << err->text();
    EXPECT_TRUE(runtime.IsModuleInstalled("multipart"));
}

// The real service starts, cannot have its models, and the client says so after one attempt, in
// the toolkit's own words, instead of waiting out four start windows. Beside it (both spend most of
// their time importing the toolkit, so they share the wait) the conversion's exact arguments pass
// the real command line, which fails only at model loading.
TEST_F(RealToolkit, TheServiceAndTheConversionEndAtModelLoading) {
    // A one-page PDF with no content, enough for any reader.
    const std::string pdf =
        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
        "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
    const fs::path input = dir.write("in put/页 1.pdf", pdf);
    Pix2TextRunner runner(runtime);
    runner.SetLogger(log.func());

    auto conversion = std::async(std::launch::async, [&] {
        return runner.ConvertPDF(input.string(), (dir / "out").string(), "en,ch_sim");
    });
    const auto began = Clock::now();
    const MaybeError err = runner.Start(kServicePort + 10);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
    std::printf("service start without models ended after %lld s\n", static_cast<long long>(seconds));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text().starts_with("Pix2Text 模型缺失且无法下载，服务无法加载模型: ")) << err->text();
    EXPECT_FALSE(logged("Pix2Text服务", "次重试启动服务")) << logText();
    EXPECT_EQ(runner.Status().status, kStateStopped);
    // The toolkit looked for its models in the client's model homes, not in the user's home.
    EXPECT_NE(err->text().find(modelHomes().pix2text), std::string::npos) << err->text();

    const Conversion c = conversion.get();
    ASSERT_TRUE(c.error);
    EXPECT_TRUE(c.error->text().starts_with("p2t predict failed: exit status 1\n")) << c.error->text();
    // A refused option or value is click's usage error: exit status 2 with "Usage:".
    EXPECT_EQ(c.log.find("Usage:"), std::string::npos) << c.log;
    EXPECT_EQ(c.log.find("No such option"), std::string::npos) << c.log;
    EXPECT_FALSE(modelProblemFromText(c.log).empty()) << c.log;
    EXPECT_NE(c.log.find(modelHomes().pix2text), std::string::npos) << c.log;
    EXPECT_TRUE(fs::is_directory(dir / "out" / "页 1"));
}

// A loopback address where nothing listens.
std::string closedPortURL() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
}

// The shipped script in the real toolkit's interpreter, read by the client: its lines are the ones
// the client parses, and a fetch with no source to be had says so source by source.
TEST_F(RealToolkit, TheShippedFetchScriptReachesTheClientSourceBySource) {
    RuntimeSources sources = runtimeSources();
    sources.modelSources = {closedPortURL(), closedPortURL()};
    PythonRuntime fetching("3.12.10", sources);
    fetching.SetLogger(log.func());
    ASSERT_FALSE(fetching.ModelsPresent());

    const MaybeError err = fetching.FetchModels({}, nullptr);
    ASSERT_TRUE(err) << logText();
    const std::string& text = err->text();
    EXPECT_TRUE(text.starts_with(fmt::format("Pix2Text 模型下载失败: 所有下载源均不可用\n{}: ", sources.modelSources[0])))
        << text << "\n" << logText();
    EXPECT_NE(text.find(fmt::format("\n{}: ", sources.modelSources[1])), std::string::npos) << text;
    EXPECT_TRUE(logged(kModelScope, "下载源: " + sources.modelSources[0])) << logText();
    EXPECT_TRUE(logged(kModelScope, "下载源不可用 " + sources.modelSources[1])) << logText();
    EXPECT_FALSE(logged(kModelScope, "{\"event\"")) << "every JSON line read into words\n" << logText();
    EXPECT_FALSE(fetching.ModelsPresent());
    EXPECT_FALSE(fs::exists(fs::path(modelHomes().pix2text).parent_path() / "vellumo-models.json"));
}

}  // namespace
}  // namespace vellumo::testing
