// The update check and the signed update install against an update site on loopback.

#include <sodium.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "app/client_service.h"
#include "app/endpoints.h"
#include "net/sha256.h"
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
    Site() {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk, sk);
        char hex[crypto_sign_PUBLICKEYBYTES * 2 + 1];
        sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
        ::setenv("VELLUMO_UPDATE_BASE_URL", server.url("/ipns/site").c_str(), 1);
        ::setenv("VELLUMO_UPDATE_PUBKEY", hex, 1);
    }
    void set(std::function<void(const ReceivedRequest&, Conn&)> a) {
        std::lock_guard lock(mu);
        answer = std::move(a);
    }
    std::string sign(std::string_view bytes) const {
        Sha256 h;
        h.update(bytes);
        const Sha256Digest d = h.digest();
        std::string sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, d.data(), d.size(), sk);
        return sig;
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
        {"a v in front is another text", "v0.2.3", false, "v0.2.3", true, ""},
        {"an older one is offered too", "0.2.2\n", true, "0.2.2", true, ""},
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

class PerformUpdateTest : public UpdateTest {
protected:
    fs::path record = dir / "installer-ran.txt";
    // The stand-in installer: records its arguments and when it ran.
    std::string installer() const {
        return "#!/bin/sh\necho \"$@\" > '" + record.string() + ".tmp'\ndate +%s.%N >> '" + record.string() +
               ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n";
    }
    void serve(std::string body, std::optional<std::string> signature, int status = 200, bool cut = false) {
        site().set([=](const ReceivedRequest& r, Conn& c) {
            if (r.target == "/ipns/site/vellumo-client-x86_64-installer.run.sig") {
                if (signature) c.respond(200, "OK", *signature);
                else c.respond(404, "Not Found", "");
                return;
            }
            if (r.target != "/ipns/site/vellumo-client-x86_64-installer.run") return c.respond(404, "Not Found", "");
            if (status != 200) return c.respond(status, "Nope", "");
            if (cut) {
                c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
                c.write(body.substr(0, body.size() / 2));
                return;  // the connection closes half way
            }
            c.respond(200, "OK", body);
        });
    }
    void expectNothingLeftOrStarted() {
        EXPECT_TRUE(tempFiles().empty()) << tempFiles().size() << " files, first " << tempFiles()[0];
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(shell.quits(), 0);
        EXPECT_FALSE(fs::exists(record));
    }
};

TEST_F(PerformUpdateTest, FailuresLeaveNoInstallerStartNothingAndKeepTheProgramRunning) {
    const std::string body = installer();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;  // a prefix of the returned error
        std::string logLine;  // a prefix of the last log line
    };
    const Case cases[] = {
        {"installer 404", [&] { serve(body, site().sign(body), 404); }, "下载安装包失败: HTTP 404", "下载安装包失败: HTTP 404"},
        {"no signature", [&] { serve(body, std::nullopt); }, "下载安装包签名失败: HTTP 404", "下载安装包签名失败: HTTP 404"},
        {"a signature of the wrong size", [&] { serve(body, std::string(63, 'x')); }, "安装包签名无效", "安装包签名无效"},
        {"a signature over other bytes", [&] { serve(body, site().sign(body + "tampered")); }, "安装包签名校验失败",
         "安装包签名校验失败"},
        {"a body cut half way", [&] { serve(body + std::string(200000, '#'), site().sign(body)); }, "", "下载中断: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        if (std::string(c.name) == "a body cut half way") serve(body + std::string(200000, '#'), site().sign(body), 200, true);
        service.ClearLogs();
        const MaybeError err = service.PerformUpdate();
        ASSERT_TRUE(err);
        EXPECT_TRUE(err->text().starts_with(c.error)) << err->text();
        EXPECT_TRUE(logLines().back().starts_with(c.logLine)) << logLines().back();
        EXPECT_EQ(shell.events("task:update").back().payload["status"], "error");
        EXPECT_EQ(shell.events("task:update").back().payload["message"], err->text());
        expectNothingLeftOrStarted();
    }
}

TEST_F(PerformUpdateTest, ASignedInstallerRunsSilentlyAfterTheClientQuit) {
    const std::string body = installer();
    serve(body, site().sign(body));
    const auto start = std::chrono::steady_clock::now();
    const MaybeError err = service.PerformUpdate();
    ASSERT_FALSE(err) << err->text();

    const auto logs = logLines();
    ASSERT_GE(logs.size(), 4u);
    EXPECT_EQ(logs[0], "> GET " + site().server.url("/ipns/site/vellumo-client-x86_64-installer.run"));
    EXPECT_TRUE(logs[1].starts_with("保存到 " + dir.path().string() + "/vellumo-update-")) << logs[1];
    EXPECT_TRUE(logs[1].ends_with(".run（共 0.0 MB）")) << logs[1];
    EXPECT_TRUE(logs[2].starts_with("下载完成: 0.0 MB，用时 ")) << logs[2];
    EXPECT_EQ(logs.back(), "启动安装脚本，3 秒后开始静默安装，本应用即将退出");
    EXPECT_EQ(tasks(), (Tasks{{"running", "正在下载安装包..."}, {"running", "下载完成，3 秒后开始安装并自动重启应用..."}}));

    // The installer file stays, exclusive to us; the script sits beside it until it has run.
    std::vector<fs::path> installers;
    for (const fs::path& f : tempFiles())
        if (f.string().starts_with("vellumo-update-")) installers.push_back(dir / f.string());
    ASSERT_EQ(installers.size(), 1u);
    EXPECT_EQ(readFile(installers[0]), body);
    EXPECT_EQ(fs::status(installers[0]).permissions() & fs::perms::all, fs::perms::owner_all);

    ASSERT_TRUE(within(5s, [&] { return shell.quits() == 1; })) << "the client quitting after the answer";
    EXPECT_EQ(runner.Status().status, "Stopped");
    ASSERT_TRUE(within(15s, [&] { return fs::exists(record); })) << "the installer running";
    const std::string ran = readFile(record);
    EXPECT_TRUE(ran.starts_with("--silent\n")) << ran;
    const double ranAt = std::stod(ran.substr(ran.find('\n') + 1));
    const double startedAt =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ranAt - startedAt, 2.5);  // the script's 3 s wait
    EXPECT_TRUE(within(5s, [&] { return !fs::exists(dir / "run_vellumo_installer.sh"); })) << "the script removing itself";
}

TEST(ReleaseSigning, TheMaintainersToolSignsWhatTheClientAccepts) {
    TempDir dir;
    const std::string tool = std::string(VELLUMO_SOURCE_DIR) + "/scripts/release-sign.sh";
    const std::string out = (dir / "out.txt").string();
    ASSERT_EQ(std::system((tool + " keygen '" + (dir / "keys").string() + "' > '" + out + "'").c_str()), 0);
    const std::string said = readFile(out);
    const auto at = said.find("public key: ");
    ASSERT_NE(at, std::string::npos) << said;
    const std::string hex = said.substr(at + 12, 64);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    ASSERT_EQ(sodium_hex2bin(pk, sizeof pk, hex.data(), hex.size(), nullptr, nullptr, nullptr), 0);

    const std::string body(300000, 'i');
    const fs::path installer = dir.write("vellumo-client-x86_64-installer.run", body);
    ASSERT_EQ(std::system((tool + " sign '" + (dir / "keys/update-signing.key").string() + "' '" + installer.string() +
                           "' > /dev/null")
                              .c_str()),
              0);
    const std::string sig = readFile(installer.string() + ".sig");
    ASSERT_EQ(sig.size(), crypto_sign_BYTES);
    Sha256 h;
    h.update(body);
    const Sha256Digest d = h.digest();
    EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()), d.data(), d.size(), pk), 0);
    Sha256 other;
    other.update(body + "x");
    const Sha256Digest o = other.digest();
    EXPECT_NE(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()), o.data(), o.size(), pk), 0);
    // A second keygen into the same folder refuses to replace the key.
    EXPECT_NE(std::system((tool + " keygen '" + (dir / "keys").string() + "' 2> /dev/null").c_str()), 0);
}

TEST(UpdateScript, PathsAreSingleQuotedForSh) {
    EXPECT_EQ(updateScriptText("/tmp/it's here/vellumo-update-1.run", "/tmp/a $b/run_vellumo_installer.sh"),
              "#!/bin/sh\nsleep 3\n'/tmp/it'\\''s here/vellumo-update-1.run' --silent\n"
              "rm -f -- '/tmp/a $b/run_vellumo_installer.sh'\n");
}

}  // namespace
}  // namespace vellumo
