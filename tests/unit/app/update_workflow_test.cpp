// The update check and the signed update install against an update site on loopback.

#include <sodium.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "app/client_service.h"
#include "app/endpoints.h"
#include "net/sha256.h"
#include "oshelpers/held_file.h"
#include "oshelpers/update_launch.h"
#include "p2t/pix2text_runner.h"
#include "pyruntime/python_runtime.h"
#include "support/loopback_http_server.h"
#include "support/recording_shell.h"
#include "support/test_env.h"
#include "support/within.h"

namespace vellumo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vellumo::testing::LoopbackHttpServer;
using vellumo::testing::readFile;
using vellumo::testing::ReceivedRequest;
using vellumo::testing::RecordingShell;
using vellumo::testing::ScopedEnv;
using vellumo::testing::TempDir;
using vellumo::testing::within;
using Conn = LoopbackHttpServer::Connection;

// One update site per test program: its address and the signing key must be in the environment
// before the client reads its endpoints. Each test sets what the site answers.
struct Site {
    std::mutex mu;
    std::function<void(const ReceivedRequest&, Conn&)> answer;
    LoopbackHttpServer server{[this](const ReceivedRequest& r, Conn& c) {
        std::function<void(const ReceivedRequest&, Conn&)> a;
        {
            std::lock_guard lock(mu);
            a = answer;
        }
        if (a) a(r, c);
        else c.respond(404, "Not Found", "");
    }};
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    unsigned char seed[crypto_sign_SEEDBYTES];
    Site() {
        if (sodium_init() < 0) std::abort();
        randombytes_buf(seed, sizeof seed);
        crypto_sign_seed_keypair(pk, sk, seed);
        char hex[crypto_sign_PUBLICKEYBYTES * 2 + 1];
        sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
        ::setenv("VELLUMO_UPDATE_BASE_URL", server.url("/ipns/site").c_str(), 1);
        ::setenv("VELLUMO_UPDATE_PUBKEY", hex, 1);
    }
    void set(std::function<void(const ReceivedRequest&, Conn&)> a) {
        std::lock_guard lock(mu);
        answer = std::move(a);
    }
    // The secret key as the maintainers' tool keeps it: PKCS#8 PEM (a fixed prefix, then the seed).
    std::string pem() const {
        std::string der("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
        der.append(reinterpret_cast<const char*>(seed), sizeof seed);
        std::string b64(sodium_base64_ENCODED_LEN(der.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        b64.resize(std::strlen(b64.c_str()));
        return "-----BEGIN PRIVATE KEY-----\n" + b64 + "\n-----END PRIVATE KEY-----\n";
    }
};

Site& site() {
    static Site s;
    return s;
}

class UpdateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { site(); }
    void SetUp() override { service.attachShell(&shell); service.setMainWindow("main"); }

    TempDir dir;
    ScopedEnv tmp{"TMPDIR", dir.path().string()};
    ScopedEnv localAppData{"LOCALAPPDATA", (dir / "local").string()};
    PythonRuntime runtime{"3.12.10", runtimeSources()};
    Pix2TextRunner runner{runtime};
    ClientService service{runtime, runner};
    RecordingShell shell;

    std::vector<std::string> logLines() {
        std::vector<std::string> out;
        for (const auto& e : service.GetLogs()) {
            EXPECT_EQ(e.Scope, "自动更新");
            out.push_back(e.Line);
        }
        return out;
    }
    std::vector<std::pair<std::string, std::string>> tasks() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : shell.events("task:update")) {
            EXPECT_EQ(e.payload["kind"], "自动更新");
            out.emplace_back(e.payload["status"], e.payload["message"]);
        }
        return out;
    }
    std::vector<fs::path> tempFiles() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename() != "local") out.push_back(e.path().filename());
        return out;
    }
};

using Tasks = std::vector<std::pair<std::string, std::string>>;

TEST_F(UpdateTest, TheVersionFileDecidesWhetherAnUpdateIsOffered) {
    struct Case {
        const char* name;
        std::string body;
        bool quiet;
        std::string latest;  // empty: the check fails with `error`
        bool available;
        std::string error;
    };
    const Case cases[] = {
        {"the same version with CR LF", "0.2.3\r\n", false, "0.2.3", false, ""},
        {"a byte-order mark, then a newer one", "\xEF\xBB\xBF" "0.2.4", false, "0.2.4", true, ""},
        // Only what is newer by its numbers is offered: anything else would be refused after the download.
        {"a v in front is no version", "v0.2.4", false, "", false, "远端版本号无法识别：v0.2.4"},
        {"an older one is not offered", "0.2.2\n", true, "0.2.2", false, ""},
        {"0.2.10 is newer than 0.2.3", "0.2.10", true, "0.2.10", true, ""},
        {"only white space", " \t\r\n\u3000", false, "", false, "远端 version.txt 为空"},
        {"only the byte-order mark", "\xEF\xBB\xBF", true, "", false, "远端 version.txt 为空"},
        {"past byte 256 is not read", std::string(250, ' ') + "0.2.99999999", false, "0.2.99", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The body by value: the site's thread may still be sending when this case is gone.
        site().set([body = c.body](const ReceivedRequest&, Conn& conn) { conn.respond(200, "OK", body); });
        service.ClearLogs();
        RecordingShell fresh;
        service.attachShell(&fresh);

        auto [info, err] = service.checkForUpdate(c.quiet);
        EXPECT_EQ(info.CurrentVersion, "0.2.3");
        EXPECT_EQ(info.BaseURL, site().server.url("/ipns/site"));
        EXPECT_EQ(info.VersionURL, site().server.url("/ipns/site/version.txt"));
        const auto logs = service.GetLogs();
        ASSERT_GE(logs.size(), 2u);
        EXPECT_EQ(logs[0].Line, "> GET " + info.VersionURL);
        if (c.latest.empty()) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->text(), c.error);
            EXPECT_EQ(info.Error, c.error);
            EXPECT_EQ(logs[1].Line, c.error);
            EXPECT_TRUE(fresh.events("update:info").empty());
            EXPECT_EQ(fresh.events("task:update").size(), c.quiet ? 0u : 1u);
            continue;
        }
        ASSERT_FALSE(err) << err->text();
        EXPECT_EQ(info.LatestVersion, c.latest);
        EXPECT_EQ(info.UpdateAvailable, c.available);
        EXPECT_EQ(logs[1].Line, "远端版本 " + c.latest + "，当前 0.2.3");
        const auto sent = fresh.events("update:info");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].payload["latestVersion"], c.latest);
        const auto t = fresh.events("task:update");
        if (c.available) {
            ASSERT_EQ(t.size(), 1u);  // quiet or not
            EXPECT_EQ(t[0].payload["status"], "available");
            EXPECT_EQ(t[0].payload["message"], "发现新版本 " + c.latest + "（当前 0.2.3），点击「立即更新」开始下载");
            EXPECT_EQ(fresh.windowCalls(), (std::vector<std::string>{"show:main", "focus:main"}));
        } else {
            ASSERT_EQ(t.size(), c.quiet ? 0u : 1u);
            if (!c.quiet) {
                EXPECT_EQ(t[0].payload["message"], "当前已是最新版本 0.2.3");
            }
        }
    }
    service.attachShell(&shell);
}

TEST_F(UpdateTest, EveryCheckSendsItsTwoHeadersAndFailuresReportAsSpecified) {
    const int before = site().server.requestCount();
    site().set([](const ReceivedRequest&, Conn& c) { c.respond(404, "Not Found", "gone"); });
    auto [info, err] = service.CheckForUpdate();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "更新版本请求失败: HTTP 404");
    EXPECT_EQ(info.Error, "更新版本请求失败: HTTP 404");
    EXPECT_EQ(logLines().back(), "更新版本请求失败: HTTP 404");
    EXPECT_EQ(tasks(), (Tasks{{"error", "更新版本请求失败: HTTP 404"}}));

    const auto requests = site().server.requests();
    ASSERT_EQ(static_cast<int>(requests.size()), before + 1);
    EXPECT_EQ(requests.back().target, "/ipns/site/version.txt");
    EXPECT_EQ(requests.back().header("User-Agent"), "vellumo-client/0.2.3");
    EXPECT_EQ(requests.back().header("Cache-Control"), "no-cache");
}

TEST_F(UpdateTest, ASiteThatNeverAnswersEndsAtTheFifteenSecondDeadline) {
    site().set([](const ReceivedRequest&, Conn& c) { c.sleepFor(60s); });
    const auto start = std::chrono::steady_clock::now();
    auto [info, err] = service.checkForUpdate(true);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_GE(took, 14s);
    EXPECT_LT(took, 29s);  // the deadline, not the client's 30 s limit
    EXPECT_TRUE(logLines().back().starts_with("请求失败: ")) << logLines().back();
    EXPECT_TRUE(tasks().empty());  // quiet: the log only
}

// --- the update install ---

// A release manifest as scripts/release-sign.sh writes it; each field can be bent for a case.
struct Manifest {
    std::string product = "vellumo-client";
    std::string platform = "linux-x86_64";
    std::string version = "0.2.4";
    std::string file = "vellumo-client-x86_64-installer.run";
    std::int64_t size = 0;
    std::string sha256;
    std::string extra;  // appended inside the object, e.g. an unknown key
    std::string text() const {
        return "{\"product\":\"" + product + "\",\"platform\":\"" + platform + "\",\"version\":\"" + version +
               "\",\"file\":\"" + file + "\",\"size\":" + std::to_string(size) + ",\"sha256\":\"" + sha256 + "\"" +
               extra + "}\n";
    }
};

std::string hexSha256(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.hexDigest();
}

std::string signWith(const unsigned char* sk, std::string_view bytes) {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
    return sig;
}

// What the update site serves for one case; nullopt: 404.
struct Release {
    std::string installer;
    std::optional<std::string> manifest, signature;
    std::string version = "0.2.4\n";
    int installerStatus = 200;
    bool cut = false;
};

class PerformUpdateTest : public UpdateTest {
protected:
    fs::path record = dir / "installer-ran.txt";
    fs::path updates = dir / "local" / "VellumoClient" / "updates";
    // The stand-in installer: records its arguments, when it ran, and that it is the checked file.
    std::string installer() const {
        return "#!/bin/sh\n# the checked installer\necho \"$@\" > '" + record.string() + ".tmp'\ndate +%s.%N >> '" +
               record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n";
    }
    Release signedRelease(const std::string& body, const std::function<void(Manifest&)>& bend = {}) const {
        Manifest m;
        m.size = static_cast<std::int64_t>(body.size());
        m.sha256 = hexSha256(body);
        if (bend) bend(m);
        const std::string text = m.text();
        return Release{.installer = body, .manifest = text, .signature = signWith(site().sk, text)};
    }
    void serve(Release r) {
        site().set([r](const ReceivedRequest& q, Conn& c) {
            const std::string base = "/ipns/site/vellumo-client-x86_64-installer.run";
            const auto file = [&](const std::optional<std::string>& body) {
                if (body) c.respond(200, "OK", *body);
                else c.respond(404, "Not Found", "");
            };
            if (q.target == "/ipns/site/version.txt") return c.respond(200, "OK", r.version);
            if (q.target == base + ".manifest.json") return file(r.manifest);
            if (q.target == base + ".manifest.json.sig") return file(r.signature);
            if (q.target != base) return c.respond(404, "Not Found", "");
            if (r.installerStatus != 200) return c.respond(r.installerStatus, "Nope", "");
            if (r.cut) {
                c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.installer.size()) + "\r\n\r\n");
                c.write(r.installer.substr(0, r.installer.size() / 2));
                return;  // the connection closes half way
            }
            c.respond(200, "OK", r.installer);
        });
    }
    std::vector<fs::path> updateFiles() const {
        std::vector<fs::path> out;
        if (fs::exists(updates))
            for (const auto& e : fs::directory_iterator(updates)) out.push_back(e.path().filename());
        return out;
    }
    void expectNothingLeftOrStarted() {
        EXPECT_TRUE(tempFiles().empty()) << tempFiles().size() << " files, first " << tempFiles()[0];
        EXPECT_TRUE(updateFiles().empty()) << updateFiles().size() << " files, first " << updateFiles()[0];
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(shell.quits(), 0);
        EXPECT_FALSE(fs::exists(record));
    }
};

TEST_F(PerformUpdateTest, OnlyTheSignedReleaseForThisPlatformAndANewerOfferedVersionIsInstalled) {
    const std::string body = installer();
    unsigned char otherPk[crypto_sign_PUBLICKEYBYTES], otherSk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(otherPk, otherSk);
    const auto bent = [&](std::function<void(Manifest&)> f) { return signedRelease(body, std::move(f)); };
    const auto with = [](Release r, const std::function<void(Release&)>& f) {
        f(r);
        return r;
    };
    struct Case {
        const char* name;
        Release release;
        bool checkFirst;      // the user was offered version.txt's version before
        std::string error;    // a prefix of the returned error and of the last log line
        bool downloaded;      // whether the installer was asked for at all
    };
    const std::vector<Case> cases = {
        {"installer 404", with(signedRelease(body), [](Release& r) { r.installerStatus = 404; }), false,
         "下载安装包失败: HTTP 404", true},
        {"no manifest", with(signedRelease(body), [](Release& r) { r.manifest.reset(); }), false,
         "下载更新清单失败: HTTP 404", false},
        {"no signature", with(signedRelease(body), [](Release& r) { r.signature.reset(); }), false,
         "下载更新清单签名失败: HTTP 404", false},
        {"a signature of the wrong size", with(signedRelease(body), [](Release& r) { r.signature = std::string(63, 'x'); }),
         false, "更新清单签名无效: 应为 64 字节，实为 63 字节", false},
        {"a manifest signed by another key",
         with(signedRelease(body), [&](Release& r) { r.signature = signWith(otherSk, *r.manifest); }), false,
         "更新清单签名校验失败", false},
        {"a manifest changed after signing",
         with(signedRelease(body), [](Release& r) { r.manifest->replace(r.manifest->find("0.2.4"), 5, "9.9.9"); }),
         false, "更新清单签名校验失败", false},
        {"the running version again", bent([](Manifest& m) { m.version = "0.2.3"; }), false,
         "更新清单的版本 0.2.3 不比当前版本 0.2.3 新", false},
        {"the other platform's release", bent([](Manifest& m) { m.platform = "windows-amd64"; }), false,
         "更新清单属于其他平台: windows-amd64（本机 linux-x86_64）", false},
        {"another product", bent([](Manifest& m) { m.product = "someone-else"; }), false, "更新清单属于其他产品", false},
        {"an unknown key", bent([](Manifest& m) { m.extra = ",\"run\":\"now\""; }), false, "更新清单无效: 未知字段 run",
         false},
        {"a size larger than the bytes", bent([&](Manifest& m) { m.size += 10; }), false,
         "安装包大小与更新清单不符", true},
        {"bytes past the size are not taken", bent([&](Manifest& m) { m.size -= 1; }), false,
         "下载中断: more than the expected", true},
        {"a digest of other bytes", bent([&](Manifest& m) { m.sha256 = hexSha256(body + "tampered"); }), false,
         "安装包 SHA-256 与更新清单不符", true},
        {"a body cut half way", with(signedRelease(body + std::string(200000, '#')), [](Release& r) { r.cut = true; }),
         false, "下载中断: ", true},
        // Last: from here on the client has offered a version, and only a release of it is taken.
        // The replay: version.txt names 9.9, beside an older release with its valid signature.
        {"a valid manifest of an older version, offered as 9.9",
         with(bent([](Manifest& m) { m.version = "0.2.2"; }), [](Release& r) { r.version = "9.9"; }), true,
         "更新清单的版本 0.2.2 不比当前版本 0.2.3 新，拒绝安装", false},
        {"a newer release than the one offered",
         with(bent([](Manifest& m) { m.version = "0.2.10"; }), [](Release& r) { r.version = "0.2.9"; }), true,
         "更新清单的版本 0.2.10 与检查到的新版本 0.2.9 不一致", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.release);
        if (c.checkFirst) {
            auto [info, err] = service.CheckForUpdate();
            ASSERT_FALSE(err);
            ASSERT_TRUE(info.UpdateAvailable);
        }
        service.ClearLogs();
        const int before = site().server.requestCount();
        const MaybeError err = service.PerformUpdate();
        ASSERT_TRUE(err);
        // A broken transfer returns the transfer's own error; its log line says where it broke.
        if (!c.error.starts_with("下载中断: ")) {
            EXPECT_TRUE(err->text().starts_with(c.error)) << err->text();
        }
        EXPECT_TRUE(logLines().back().starts_with(c.error)) << logLines().back();
        EXPECT_EQ(shell.events("task:update").back().payload["status"], "error");
        EXPECT_EQ(shell.events("task:update").back().payload["message"], err->text());
        bool askedForInstaller = false;
        const auto requests = site().server.requests();
        for (std::size_t i = static_cast<std::size_t>(before); i < requests.size(); ++i)
            askedForInstaller |= requests[i].target == "/ipns/site/vellumo-client-x86_64-installer.run";
        EXPECT_EQ(askedForInstaller, c.downloaded);
        expectNothingLeftOrStarted();
    }
}

TEST_F(PerformUpdateTest, OneUpdateAtATimeAndTheInstallersOfEarlierOnesAreDeleted) {
    fs::create_directories(updates);
    const fs::path old = updates / "vellumo-update-17.run", fresh = updates / "vellumo-update-18.run",
                   other = updates / "notes.txt";
    for (const fs::path& f : {old, fresh, other}) std::ofstream(f) << "x";
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(30));
    fs::last_write_time(other, fs::file_time_type::clock::now() - std::chrono::hours(30));

    // The manifest is held back until the second click has been answered.
    std::promise<void> secondAnswered;
    std::shared_future<void> release = secondAnswered.get_future().share();
    const Release r = signedRelease(installer());
    site().set([r, release](const ReceivedRequest& q, Conn& c) {
        if (q.target.ends_with(".manifest.json")) release.wait_for(30s);
        if (q.target.ends_with(".manifest.json")) return c.respond(200, "OK", *r.manifest);
        if (q.target.ends_with(".manifest.json.sig")) return c.respond(200, "OK", *r.signature);
        c.respond(404, "Not Found", "");
    });
    const int before = site().server.requestCount();
    auto first = std::async(std::launch::async, [&] { return service.PerformUpdate(); });
    ASSERT_TRUE(within(10s, [&] { return site().server.requestCount() > before; }))
        << "the first update to ask for its manifest";
    const MaybeError second = service.PerformUpdate();
    secondAnswered.set_value();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text(), "更新正在进行中，请稍候");
    const MaybeError ended = first.get();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->text().starts_with("下载安装包失败: HTTP 404")) << ended->text();

    EXPECT_FALSE(fs::exists(old)) << "an installer an earlier update left";
    EXPECT_TRUE(fs::exists(fresh)) << "one a script may still be running";
    EXPECT_TRUE(fs::exists(other)) << "not an installer";
    // The first one ended: a new click is an update again.
    EXPECT_NE(service.PerformUpdate()->text(), "更新正在进行中，请稍候");
}

// The client's own kill of the script: in these tests the client never exits, so the script would
// otherwise wait out its whole bound after the test.
void killScriptsNaming(const std::string& script) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (testing::readProcFile(e.path() / "cmdline").find(script) != std::string::npos) ::kill(std::stoi(name), SIGKILL);
    }
}

TEST_F(PerformUpdateTest, ASignedReleaseIsSavedPrivatelyAndWaitsForTheClientToEnd) {
    const std::string body = installer();
    serve(signedRelease(body));
    const MaybeError err = service.PerformUpdate();
    ASSERT_FALSE(err) << err->text();

    const auto logs = logLines();
    ASSERT_GE(logs.size(), 4u);
    EXPECT_EQ(logs[0], "> GET " + site().server.url("/ipns/site/vellumo-client-x86_64-installer.run"));
    EXPECT_TRUE(logs[1].starts_with("保存到 " + updates.string() + "/vellumo-update-")) << logs[1];
    EXPECT_TRUE(logs[1].ends_with(".run（共 0.0 MB）")) << logs[1];
    EXPECT_TRUE(logs[2].starts_with("下载完成: 0.0 MB，用时 ")) << logs[2];
    EXPECT_EQ(logs.back(), "启动安装脚本，3 秒后开始静默安装，本应用即将退出");
    EXPECT_EQ(tasks(), (Tasks{{"running", "正在下载安装包..."}, {"running", "下载完成，3 秒后开始安装并自动重启应用..."}}));

    // Nothing in the shared temporary folder; the installer in the user's private folder.
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_EQ(fs::status(updates).permissions() & fs::perms::all, fs::perms::owner_all);
    std::vector<fs::path> installers;
    for (const fs::path& f : updateFiles())
        if (f.string().starts_with("vellumo-update-")) installers.push_back(updates / f);
    ASSERT_EQ(installers.size(), 1u);
    EXPECT_EQ(readFile(installers[0]), body);
    EXPECT_EQ(fs::status(installers[0]).permissions() & fs::perms::all, fs::perms::owner_all);
    const fs::path script = updates / "run_vellumo_installer.sh";
    EXPECT_EQ(readFile(script), updateScriptText(installers[0].string(), script.string(), ::getpid()));

    ASSERT_TRUE(within(5s, [&] { return shell.quits() == 1; })) << "the client quitting after the answer";
    EXPECT_EQ(runner.Status().status, "Stopped");
    // This process is the client, and it has not ended: the installer must not start.
    std::this_thread::sleep_for(4s);
    EXPECT_FALSE(fs::exists(record)) << "the installer started while the client still ran";
    killScriptsNaming(script.string());
}

// The maintainers' tool makes what the client takes, and only that: each release is signed by the
// tool and served as the update site would serve it.
TEST_F(PerformUpdateTest, TheMaintainersToolSignsReleasesTheClientAcceptsOrRefuses) {
    const std::string tool = std::string(VELLUMO_SOURCE_DIR) + "/scripts/release-sign.sh";
    const fs::path work = dir / "release";
    const fs::path key = work / "update-signing.key";
    fs::create_directories(work);
    std::ofstream(key) << site().pem();
    ASSERT_EQ(std::system((tool + " keygen '" + (work / "other").string() + "' > /dev/null").c_str()), 0);

    const std::string body = installer();
    const auto make = [&](const fs::path& signingKey, const std::string& version, const std::string& platform) {
        const fs::path file = work / "vellumo-client-x86_64-installer.run";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
        const int rc = std::system((tool + " sign '" + signingKey.string() + "' '" + file.string() + "' " + version +
                                    " " + platform + " > /dev/null")
                                       .c_str());
        EXPECT_EQ(rc, 0);
        return Release{.installer = body,
                       .manifest = readFile(file.string() + ".manifest.json"),
                       .signature = readFile(file.string() + ".manifest.json.sig")};
    };
    const auto served = [](Release r, std::string bytes) {
        r.installer = std::move(bytes);
        return r;
    };
    struct Case {
        const char* name;
        Release release;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"an older version", make(key, "0.2.2", "linux-x86_64"), "更新清单的版本 0.2.2 不比当前版本 0.2.3 新"},
        {"the other platform", make(key, "0.2.4", "windows-amd64"), "更新清单属于其他平台"},
        {"other bytes of the same size", served(make(key, "0.2.4", "linux-x86_64"), std::string(body.size(), 'x')),
         "安装包 SHA-256 与更新清单不符"},
        {"bytes of another size", served(make(key, "0.2.4", "linux-x86_64"), body + "x"), "more than the expected"},
        {"another key", make(work / "other" / "update-signing.key", "0.2.4", "linux-x86_64"), "更新清单签名校验失败"},
        {"the release as made", make(key, "0.2.4", "linux-x86_64"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.release);
        const MaybeError err = service.PerformUpdate();
        if (c.error.empty()) {
            ASSERT_FALSE(err) << err->text();
            ASSERT_TRUE(within(5s, [&] { return shell.quits() == 1; })) << "the client quitting after the answer";
            killScriptsNaming((updates / "run_vellumo_installer.sh").string());
        } else {
            ASSERT_TRUE(err);
            EXPECT_TRUE(err->text().starts_with(c.error)) << err->text();
            EXPECT_TRUE(updateFiles().empty());
        }
    }
    // The tool refuses what the client could never take.
    const std::string file = (work / "vellumo-client-x86_64-installer.run").string();
    for (const std::string& args : {std::string("v0.2.4 linux-x86_64"), std::string("0.2.4 macos")}) {
        EXPECT_NE(std::system((tool + " sign '" + key.string() + "' '" + file + "' " + args + " 2> /dev/null").c_str()), 0)
            << args;
    }
    // A second keygen into the same folder refuses to replace the key.
    EXPECT_NE(std::system((tool + " keygen '" + (work / "other").string() + "' 2> /dev/null").c_str()), 0);
}

// The script alone, with a stand-in client that takes its time to exit and is not reaped at once
// (a zombie still answers kill -0), and an installer swapped under its name after the check.
TEST(UpdateScript, WaitsForASlowClientThenRunsTheFileItWasHanded) {
    TempDir dir;
    const fs::path record = dir / "ran.txt";
    const fs::path installer = dir.write("vellumo-update-1.run",
                                         "#!/bin/sh\necho \"checked $*\" > '" + record.string() + ".tmp'\ndate +%s.%N >> '" +
                                             record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" +
                                             record.string() + "'\n",
                                         true);
    auto held = HeldFile::open(installer.string());
    ASSERT_TRUE(held.ok()) << held.error().text();
    const fs::path swapped = dir.write("swap.run", "#!/bin/sh\necho swapped > '" + record.string() + "'\n", true);
    fs::rename(swapped, installer);

    const fs::path exited = dir / "client-exited.txt";
    const pid_t client = ::fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        ::execl("/bin/sh", "sh", "-c", ("sleep 2; date +%s.%N > '" + exited.string() + "'").c_str(), nullptr);
        ::_exit(127);
    }
    auto script = writeUpdateScript(dir.path().string(), installer.string(), client);
    ASSERT_TRUE(script.ok()) << script.error().text();
    ASSERT_FALSE(startUpdateScript(script.value(), held.value()));

    ASSERT_TRUE(within(20s, [&] { return fs::exists(record); })) << "the installer running after the client ended";
    const std::string ran = readFile(record);
    ASSERT_TRUE(ran.starts_with("checked --silent\n")) << ran;
    ASSERT_TRUE(fs::exists(exited)) << "the installer ran before the client exited";
    EXPECT_GE(std::stod(ran.substr(ran.find('\n') + 1)), std::stod(readFile(exited)));
    EXPECT_TRUE(within(5s, [&] { return !fs::exists(script.value()); })) << "the script removing itself";
    ::waitpid(client, nullptr, 0);
}

// A data folder on a noexec mount: the installer could not run after the quit, so it is said before.
TEST(UpdateScript, AFolderWhereProgramsCannotRunIsRefusedBeforeTheDownload) {
    testing::TempDir dir;
    EXPECT_FALSE(checkProgramsCanRunIn(dir.path().string()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A mount namespace of its own: the noexec mount is never seen outside this child.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", dir.path().c_str(), "tmpfs", MS_NOEXEC, nullptr) != 0)
            ::_exit(77);
        const MaybeError err = checkProgramsCanRunIn(dir.path().string());
        const bool said = err && err->text() == "更新文件夹所在的文件系统不允许运行程序（noexec）：" + dir.path().string() +
                                                    "，无法自动更新，请手动下载安装";
        ::_exit(said ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no right to mount here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a noexec folder was not refused with its sentence";
}

TEST(UpdateScript, ItsOwnPathIsSingleQuotedForSh) {
    const std::string text = updateScriptText("/x/it's here/vellumo-update-1.run", "/x/a $b'c/run_vellumo_installer.sh", 4321);
    EXPECT_TRUE(text.ends_with("/dev/fd/3 --silent\n/bin/rm -f -- '/x/a $b'\\''c/run_vellumo_installer.sh'\n")) << text;
    EXPECT_NE(text.find("kill -0 4321 "), std::string::npos) << text;
}

}  // namespace
}  // namespace vellumo
