/*
 * Tests how EnsurePython puts a private Python in place: it takes a cached archive if the digest
 * matches, downloads one otherwise, unpacks it with tar and then checks the new interpreter. A
 * local mirror shared by the tests serves the archive, and a test can swap its handler to fail,
 * stall or change bytes. Results are read from the log lines, the request counts and the files in
 * the fixture's folders. A test that installs twice with one runtime has to remove the install
 * folder and drop the remembered readiness answer first, or the second call would find Python
 * ready.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
    // The user's own data folder, never the shared temporary folder.
    fs::path cacheDir = dir / "local" / "VellumoClient" / "installers";
    // Tests plant files under this name and expect them to be reused or replaced, so it has to
    // equal the name the runtime builds. With another name here a planted archive would be
    // overlooked and a download would follow.
    fs::path cached = cacheDir / "cpython-3.12.10+20250409-x86_64-unknown-linux-gnu-install_only.tar.gz";

    void SetUp() override { mirror->reset(); }
    void TearDown() override { mirror->reset(); }

    // Picks the log lines of one scope and cuts the scope off: with scope "Python安装" the line
    // "Python安装|Python 安装完成" comes back as "Python 安装完成". The bar is part of the match, so a
    // longer scope name that starts the same is not taken in.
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
    // A MaybeError is true when it holds an error, so EXPECT_FALSE here means that the call
    // succeeded.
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
    // tar reads the very file that was checked, through the descriptor the client holds.
    EXPECT_THAT(lines[4], ::testing::MatchesRegex("> \"tar\" \"-xzf\" \"/proc/" + std::to_string(::getpid()) +
                                                  "/fd/[0-9]+\" \"-C\" \"" + installDir.string() +
                                                  "\" \"--strip-components=1\""));
    EXPECT_EQ(lines.back(), "Python 安装完成");
}

TEST_F(PythonInstall, TheCacheIsAPrivateFolderOfTheUser) {
    // Another user may have made the old shared cache folder first, even as a link elsewhere.
    fs::create_directories(dir / "tmp" / "elsewhere");
    // Were the archive stored under tmp/vellumo-client, it would go through this link and the
    // folder elsewhere would no longer be empty at the end.
    fs::create_directory_symlink(dir / "tmp" / "elsewhere", dir / "tmp" / "vellumo-client");
    // A cache folder left with loose permissions is tightened.
    fs::create_directories(cacheDir);
    ::chmod(cacheDir.c_str(), 0777);
    ASSERT_FALSE(runtime.EnsurePython());
    struct stat st {};
    // lstat looks at the name itself, so a link in this place would be seen as a link and not as
    // the folder it points to.
    ASSERT_EQ(::lstat(cacheDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(readFile(cached), mirror->archive());
    EXPECT_TRUE(fs::is_empty(dir / "tmp" / "elsewhere"));

    // A link where the cache folder belongs is not followed.
    fs::remove_all(installDir);
    // The interpreter was found ready a moment ago, and that answer is remembered. Without this
    // call EnsurePython could return early and not reach the cache folder at all.
    runtime.invalidateReadyCache();
    fs::remove_all(cacheDir);
    fs::create_directory_symlink(dir / "tmp" / "elsewhere", cacheDir);
    auto err = runtime.EnsurePython();
    ASSERT_TRUE(err);
    EXPECT_THAT(err->text(), HasSubstr("is not a folder of this user"));
    EXPECT_TRUE(fs::is_empty(dir / "tmp" / "elsewhere"));
}

TEST_F(PythonInstall, WhatIsUnpackedIsTheFileThatWasChecked) {
    // The attack: right after the check, the archive under the cache name is swapped for another
    // (here by a tar first on PATH that swaps it, then runs the real one).
    const fs::path work = dir / "swap";
    // tar is run with --strip-components=1, so python/bin/planted would come out as bin/planted in
    // the install folder, which is where the test looks for it.
    fs::create_directories(work / "tree" / "python" / "bin");
    std::ofstream(work / "tree" / "python" / "bin" / "planted") << "not the checked archive";
    ASSERT_EQ(std::system(("tar -czf '" + (work / "other.tar.gz").string() + "' -C '" + (work / "tree").string() +
                           "' python")
                              .c_str()),
              0);
    fs::create_directories(work / "bin");
    // The script copies to a .new name and renames it over the cached one. A rename gives the name
    // a new file and leaves the already opened one as it was, so the descriptor still reads the
    // checked bytes. The real tar is called by its full path, since the bare name would find this
    // script again.
    std::ofstream(work / "bin" / "tar") << "#!/bin/sh\ncp '" << (work / "other.tar.gz").string() << "' '"
                                        << cached.string() << ".new' && mv -f '" << cached.string() << ".new' '"
                                        << cached.string() << "'\nexec /bin/tar \"$@\"\n";
    fs::permissions(work / "bin" / "tar", fs::perms::owner_all);
    vellumo::testing::ScopedEnv path("PATH", (work / "bin").string() + ":" + std::getenv("PATH"));

    for (const bool fromCache : {false, true}) {
        SCOPED_TRACE(fromCache ? "a cached archive" : "a fresh download");
        fs::remove_all(installDir);
        runtime.invalidateReadyCache();
        if (fromCache) {
            // The first pass ended with the other archive under the cache name. The right bytes
            // have to be put back here, or the digest would not match and the second pass would
            // download instead of using the cache.
            std::ofstream(cached, std::ios::binary | std::ios::trunc) << mirror->archive();
        }
        ASSERT_FALSE(runtime.EnsurePython());
        EXPECT_TRUE(fs::exists(installDir / "bin" / "python3"));
        EXPECT_FALSE(fs::exists(installDir / "bin" / "planted"));
    }
}

TEST_F(PythonInstall, SourcesAreTriedInOrderAndOnlyThePinnedBytesAreTaken) {
    const std::string& good = mirror->archive();
    std::string other = good;
    // XOR with a nonzero value is certain to change this one byte and keeps the length, so it
    // takes the digest to tell the two archives apart.
    other[other.size() / 3] ^= 0x21;
    using Answer = std::function<void(LoopbackHttpServer::Connection&)>;
    const Answer notFound = [](LoopbackHttpServer::Connection& c) { c.respond(404, "Not Found", "no"); };
    const Answer stalls = [&](LoopbackHttpServer::Connection& c) {
        // The full length is promised but half is sent, after which the source goes quiet for
        // longer than the client's 20 s total. The 1 s stall limit has to end it.
        c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(good.size()) + "\r\n\r\n");
        c.write(std::string_view(good).substr(0, good.size() / 2));
        c.sleepFor(30s);
    };
    const Answer serves = [&](LoopbackHttpServer::Connection& c) { LoopbackHttpServer::serveBytes(c, good); };
    const Answer servesOther = [&](LoopbackHttpServer::Connection& c) { LoopbackHttpServer::serveBytes(c, other); };
    struct Case {
        const char* name;
        std::vector<Answer> sources;
        std::vector<std::string> failures;  // a part of each refused source's "下载失败: " line
    };
    const std::vector<Case> cases = {
        {"404, then a stall, then the file", {notFound, stalls, serves}, {"HTTP 404 Not Found", "Timeout was reached"}},
        {"other bytes are refused, the next source is tried", {servesOther, serves}, {"SHA-256 校验失败"}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // With the interpreter or the archive of the case before still in place, no source would
        // be asked and the request counts would be 0.
        fs::remove_all(installDir);
        fs::remove_all(cacheDir);
        clearLogs();
        std::vector<std::unique_ptr<LoopbackHttpServer>> servers;
        std::vector<std::string> bases;
        for (const Answer& a : tc.sources) {
            servers.push_back(std::make_unique<LoopbackHttpServer>(
                [a](const ReceivedRequest&, LoopbackHttpServer::Connection& c) { a(c); }));
            bases.push_back(servers.back()->url("/mirror"));
        }
        PythonRuntime several("3.12.10", RuntimeSources{bases, FakeMirror::kPackageIndex, endpoints().pythonSha256, ""});
        several.SetLogger(logs.func());
        several.setDownloadClient({.total = 20s, .connect = 2s, .tlsHandshake = 2s, .responseHeaders = 5s,
                                   .proxy = HttpClientConfig::Proxy::Direct, .http1Only = true, .stall = 1s});
        ASSERT_FALSE(several.EnsurePython());
        EXPECT_TRUE(several.IsPythonReady());
        EXPECT_EQ(readFile(cached), good);

        std::vector<std::string> tried, failed;
        for (const auto& l : linesOf("Python安装")) {
            if (l.starts_with("正在下载: ")) tried.push_back(l.substr(std::string("正在下载: ").size()));
            if (l.starts_with("下载失败: ")) failed.push_back(l);
        }
        // The last source of each case is the one that serves the right bytes, so every address is
        // announced once and in order. In the first case that gives three download lines and two
        // failure lines.
        EXPECT_EQ(tried, several.installerURLs());
        ASSERT_EQ(failed.size(), tc.failures.size());
        for (std::size_t i = 0; i < failed.size(); ++i) EXPECT_THAT(failed[i], HasSubstr(tc.failures[i]));
        for (const auto& server : servers) EXPECT_EQ(server->requestCount(), 1);
        EXPECT_FALSE(partialLeft());
    }
}

TEST_F(PythonInstall, WhenEverySourceFailsEachIsNamedWithItsOwnAnswer) {
    LoopbackHttpServer missing([](const ReceivedRequest&, LoopbackHttpServer::Connection& c) { c.respond(404, "Not Found", ""); });
    LoopbackHttpServer broken([](const ReceivedRequest&, LoopbackHttpServer::Connection& c) { c.respond(503, "Busy", ""); });
    const std::vector<std::string> bases{missing.url("/mirror"), broken.url("/mirror")};
    PythonRuntime several("3.12.10", RuntimeSources{bases, FakeMirror::kPackageIndex, endpoints().pythonSha256, ""});
    const auto urls = several.installerURLs();
    ASSERT_EQ(urls.size(), 2u);
    const MaybeError err = several.EnsurePython();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "下载 Python 失败，2 个下载源都未成功:\n" + urls[0] + ": HTTP 404 Not Found\n" + urls[1] +
                               ": HTTP 503 Busy");
    ASSERT_NE(err->cause(), nullptr);
    // The cause kept is that of the last source tried: after 404 and then 503 it is the 503.
    EXPECT_EQ(err->cause()->text(), "HTTP 503 Busy");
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
        // Opening the stream for writing cuts the file to nothing first, so the good archive that
        // the first pass left is gone before the empty content is tried.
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
    // The limits are far below the 20 s sleeps, and the 300 ms for headers is below the 2 s total,
    // so a stalled head is reported as a header timeout and not as the total running out.
    runtime.setDownloadClient({.total = 2s, .connect = 1s, .tlsHandshake = 1s, .responseHeaders = 300ms,
                               .proxy = HttpClientConfig::Proxy::Direct, .http1Only = true});
    // The cases share one runtime and clean up nothing between them but the log. This works
    // because a failed download leaves no interpreter, archive or partial file, as the checks at
    // the end of the loop confirm.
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
    // Readings run 3 s, 6 s, 9 s and so on. The counter is atomic, so two threads reading the
    // clock would still get different times.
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
    // The unpacking succeeds, yet the interpreter still answers 3.11.9, which is outside the
    // accepted 3.12 line. The check after the installation is what fails.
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
        // Leaving this block destroys the jthreads, which joins them, so the results are read
        // after the last write.
        std::vector<std::jthread> callers;
        for (auto& r : results) callers.emplace_back([&] { r = runtime.EnsurePython(); });
    }
    for (const auto& r : results) EXPECT_FALSE(r) << r->text();
    EXPECT_EQ(mirror->archiveRequests(), 1);
    int unpacks = 0;
    // The bool counts as 0 or 1. More than one in the end would mean that a caller had started an
    // installation of its own.
    for (const auto& l : linesOf("Python安装")) unpacks += l.starts_with("> \"tar\"");
    EXPECT_EQ(unpacks, 1);
}

}  // namespace
}  // namespace vellumo
