#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/endpoints.h"
#include "pyruntime/python_runtime.h"
#include "support/fake_mirror.h"
#include "support/runtime_fixture.h"

namespace vellumo {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vellumo::testing::FakeMirror;
using vellumo::testing::LoopbackHttpServer;
using vellumo::testing::ReceivedRequest;
using vellumo::testing::readFile;
namespace fs = std::filesystem;

FakeMirror* const mirror = vellumo::testing::registerFakeMirror();

class PythonInstall : public vellumo::testing::RuntimeFixture {
protected:
    fs::path cacheDir = dir / "tmp" / "vellumo-client";
    fs::path cached = cacheDir / "cpython-3.12.10+20250409-x86_64-unknown-linux-gnu-install_only.tar.gz";

    void SetUp() override { mirror->reset(); }
    void TearDown() override { mirror->reset(); }

    std::vector<std::string> linesOf(std::string_view scope) {
        std::vector<std::string> out;
        for (const auto& l : scopedLines())
            if (l.starts_with(std::string(scope) + "|")) out.push_back(l.substr(scope.size() + 1));
        return out;
    }
    bool partialLeft() const { return fs::exists(cached.string() + ".tmp"); }
};

TEST_F(PythonInstall, ReadyPythonIsLeftAlone) {
    fake.install();
    EXPECT_FALSE(runtime.EnsurePython());
    EXPECT_TRUE(scopedLines().empty());
    EXPECT_EQ(mirror->archiveRequests(), 0);
}

TEST_F(PythonInstall, DownloadsVerifiesAndUnpacksTheArchive) {
    ASSERT_FALSE(runtime.EnsurePython());
    EXPECT_TRUE(runtime.IsPythonReady());
    EXPECT_TRUE(fs::exists(installDir / "bin" / "python3"));
    EXPECT_EQ(readFile(cached), mirror->archive());
    EXPECT_FALSE(partialLeft());

    const auto lines = linesOf("Python安装");
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "未检测到 Python 3.12.10，准备下载安装包...");
    EXPECT_EQ(lines[1], "正在下载: " + runtime.installerURL());
    EXPECT_THAT(lines[2], StartsWith("下载完成: 0.0 MB，用时 "));
    EXPECT_EQ(lines[3], "正在静默安装 Python 到 " + installDir.string() + "（可能需要 1-3 分钟）...");
    EXPECT_EQ(lines[4], "> \"tar\" \"-xzf\" \"" + cached.string() + "\" \"-C\" \"" + installDir.string() +
                            "\" \"--strip-components=1\"");
    EXPECT_EQ(lines.back(), "Python 安装完成");
}

TEST_F(PythonInstall, AsksTheMirrorAsADesktopBrowser) {
    std::string agent;
    mirror->setHandler([&](const ReceivedRequest& req, LoopbackHttpServer::Connection& c) {
        agent = req.header("User-Agent");
        LoopbackHttpServer::serveBytes(c, mirror->archive());
    });
    ASSERT_FALSE(runtime.EnsurePython());
    EXPECT_EQ(agent, kBrowserUserAgent);
}

TEST_F(PythonInstall, CachedInstallerIsReusedWhenItsDigestMatches) {
    fs::create_directories(cacheDir);
    std::ofstream(cached, std::ios::binary) << mirror->archive();
    ASSERT_FALSE(runtime.EnsurePython());
    EXPECT_EQ(mirror->archiveRequests(), 0);
    EXPECT_THAT(linesOf("Python安装"), Contains(StartsWith("复用已缓存的安装包: " + cached.string() + " (0.0 MB)")));
}

TEST_F(PythonInstall, DamagedOrEmptyCacheIsReplacedByAFreshDownload) {
    for (const std::string& content : {std::string("truncated installer"), std::string()}) {
        SCOPED_TRACE(content.size());
        fs::remove_all(installDir);
        runtime.invalidateReadyCache();
        mirror->reset();
        fs::create_directories(cacheDir);
        std::ofstream(cached, std::ios::binary) << content;
        ASSERT_FALSE(runtime.EnsurePython());
        EXPECT_EQ(mirror->archiveRequests(), 1);
        EXPECT_EQ(readFile(cached), mirror->archive());
    }
}

TEST_F(PythonInstall, FailedDownloadsLeaveNothingBehind) {
    struct Case {
        const char* name;
        FakeMirror::Handler serve;
        std::string cause;  // in the wrapped error's text
    };
    const std::string& good = mirror->archive();
    std::string tampered = good;
    tampered[tampered.size() / 2] ^= 0x5a;
    const std::vector<Case> cases = {
        {"404", [](const ReceivedRequest&, LoopbackHttpServer::Connection& c) { c.respond(404, "Not Found", "no"); },
         "HTTP 404 Not Found"},
        {"other reason text", [](const ReceivedRequest&, LoopbackHttpServer::Connection& c) { c.respond(503, "Busy Now", ""); },
         "HTTP 503 Busy Now"},
        {"body cut short",
         [&](const ReceivedRequest&, LoopbackHttpServer::Connection& c) {
             c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(good.size()) + "\r\n\r\n");
             c.write(std::string_view(good).substr(0, good.size() / 2));
         },
         "GET \"" + runtime.installerURL() + "\": "},
        {"slower than the whole-exchange limit",
         [&](const ReceivedRequest&, LoopbackHttpServer::Connection& c) {
             c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(good.size()) + "\r\n\r\n");
             c.write(std::string_view(good).substr(0, good.size() / 2));
             c.sleepFor(20s);
         },
         "time limit of 2s for the whole exchange exceeded"},
        {"stalled head", [](const ReceivedRequest&, LoopbackHttpServer::Connection& c) { c.sleepFor(20s); },
         "timeout awaiting response headers (300ms)"},
        {"tampered file", [tampered](const ReceivedRequest&, LoopbackHttpServer::Connection& c) { LoopbackHttpServer::serveBytes(c, tampered); },
         "SHA-256 校验失败: 期望 "},
    };
    runtime.setDownloadClient({.total = 2s, .connect = 1s, .tlsHandshake = 1s, .responseHeaders = 300ms,
                               .proxy = HttpClientConfig::Proxy::Direct, .http1Only = true});
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        clearLogs();
        mirror->setHandler(tc.serve);
        auto err = runtime.EnsurePython();
        ASSERT_TRUE(err);
        EXPECT_THAT(err->text(), StartsWith("从华为云镜像下载 Python 失败: "));
        EXPECT_THAT(err->text(), HasSubstr(tc.cause));
        ASSERT_NE(err->cause(), nullptr);
        EXPECT_EQ("从华为云镜像下载 Python 失败: " + err->cause()->text(), err->text());
        EXPECT_THAT(linesOf("Python安装"), Contains("下载失败: " + err->cause()->text()));
        EXPECT_FALSE(partialLeft());
        EXPECT_FALSE(fs::exists(cached));
        EXPECT_FALSE(fs::exists(installDir / "bin"));  // nothing was run
    }
}

TEST_F(PythonInstall, ProgressLinesWithoutADeclaredLength) {
    // Every reading of this clock is three seconds later, so every block makes a progress line.
    std::atomic<int> reads{0};
    PythonRuntime slowRuntime("3.12.10", runtimeSources(), [&] { return SteadyClock::time_point(std::chrono::seconds(3 * ++reads)); });
    slowRuntime.SetLogger(logs.func());
    mirror->setHandler([&](const ReceivedRequest&, LoopbackHttpServer::Connection& c) {
        c.respond(200, "OK", mirror->archive(), {}, false);
    });
    ASSERT_FALSE(slowRuntime.EnsurePython());
    const auto lines = linesOf("Python安装");
    EXPECT_THAT(lines, Contains(StartsWith("已下载 0.0 MB - 0.00 MB/s")));
    EXPECT_THAT(lines, ::testing::Not(Contains(HasSubstr("%)"))));
}

TEST_F(PythonInstall, InstallerFailureKeepsTheCachedInstaller) {
    // A folder where the archive has a file makes tar fail.
    fs::create_directories(installDir / "bin" / "python3" / "in-the-way");
    auto err = runtime.EnsurePython();
    ASSERT_TRUE(err);
    EXPECT_THAT(err->text(), StartsWith("Python 安装失败: exit status 2\n"));
    EXPECT_THAT(err->text(), HasSubstr("python3"));  // tar's own report follows
    ASSERT_NE(err->cause(), nullptr);
    EXPECT_EQ(err->cause()->text(), "exit status 2");
    EXPECT_TRUE(fs::exists(cached));
}

TEST_F(PythonInstall, InstalledButUnusableInterpreterIsAnError) {
    fake.setState({{"version", "Python 3.11.9"}});  // survives the unpacking: the archive has no state
    auto err = runtime.EnsurePython();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "Python 安装完成，但 python3 不可用");
    EXPECT_FALSE(runtime.IsPythonReady());
}

TEST_F(PythonInstall, ConcurrentCallersShareOneDownloadAndOneInstallation) {
    mirror->setHandler([&](const ReceivedRequest&, LoopbackHttpServer::Connection& c) {
        c.sleepFor(300ms);  // long enough for every caller to arrive
        LoopbackHttpServer::serveBytes(c, mirror->archive());
    });
    std::vector<MaybeError> results(4);
    {
        std::vector<std::jthread> callers;
        for (auto& r : results) callers.emplace_back([&] { r = runtime.EnsurePython(); });
    }
    for (const auto& r : results) EXPECT_FALSE(r) << r->text();
    EXPECT_EQ(mirror->archiveRequests(), 1);
    int unpacks = 0;
    for (const auto& l : linesOf("Python安装")) unpacks += l.starts_with("> \"tar\"");
    EXPECT_EQ(unpacks, 1);
}

}  // namespace
}  // namespace vellumo
