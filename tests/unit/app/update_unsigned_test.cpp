// A build without the update signing key (an unsigned development build) says it cannot update
// itself instead of offering an update that every installation would refuse.

#include <gtest/gtest.h>

#include "app/client_service.h"
#include "app/endpoints.h"
#include "p2t/pix2text_runner.h"
#include "pyruntime/python_runtime.h"
#include "support/loopback_http_server.h"
#include "support/recording_shell.h"
#include "support/test_env.h"

namespace vellumo {
namespace {

using vellumo::testing::LoopbackHttpServer;
using vellumo::testing::ReceivedRequest;
using vellumo::testing::RecordingShell;
using vellumo::testing::ScopedEnv;
using vellumo::testing::TempDir;

// The endpoints are read once per process: the site and the missing key are set before any test.
struct UnsignedSite {
    // The line break is part of the served file; the version reported below is "0.2.4" without it.
    std::string version = "0.2.4\n";
    // Member order matters here as well: the handler reads version through this, and base needs
    // the server's address, so version comes first and the server before base.
    LoopbackHttpServer server{[this](const ReceivedRequest& r, LoopbackHttpServer::Connection& c) {
        if (r.target == "/site/version.txt") return c.respond(200, "OK", version);
        c.respond(404, "Not Found", "");
    }};
    ScopedEnv base{"VELLUMO_UPDATE_BASE_URL", server.url("/site")};
    ScopedEnv key{"VELLUMO_UPDATE_PUBKEY", std::nullopt};
};

// Built on the first call and kept until the process exits, so the address that was read once
// stays valid.
UnsignedSite& site() {
    static UnsignedSite s;
    return s;
}

TEST(UnsignedBuild, OffersNoUpdateItCannotInstallAndSaysWhy) {
    // Must come before runtimeSources() and the service, or the endpoints could be read without
    // the site's settings.
    site();
    TempDir dir;
    // Keeps files written under LOCALAPPDATA inside the temporary folder.
    ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
    PythonRuntime runtime{"3.12.10", runtimeSources()};
    Pix2TextRunner runner{runtime};
    ClientService service{runtime, runner};
    RecordingShell shell;
    service.attachShell(&shell);
    service.setMainWindow("main");

    // Both modes report the version, send update:info and log the reason; only the check that was
    // asked for also raises an error task. Clearing the shell first makes the counts apply to one
    // round.
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "asked");
        shell.clear();
        auto [info, err] = service.checkForUpdate(quiet);
        ASSERT_FALSE(err) << err->text();
        EXPECT_EQ(info.LatestVersion, "0.2.4");
        EXPECT_FALSE(info.UpdateAvailable);
        ASSERT_EQ(shell.events("update:info").size(), 1u);
        EXPECT_EQ(shell.events("update:info")[0].payload["updateAvailable"], false);
        const std::string said = "发现新版本 0.2.4（当前 0.2.3），但此版本为未签名的开发版本，无法自动更新，请手动下载安装";
        EXPECT_EQ(service.GetLogs().back().Line, said);
        const auto tasks = shell.events("task:update");
        if (quiet) {
            EXPECT_TRUE(tasks.empty());
        } else {
            ASSERT_EQ(tasks.size(), 1u);
            EXPECT_EQ(tasks[0].payload["status"], "error");
            EXPECT_EQ(tasks[0].payload["message"], said);
        }
        // Meaningful because a main window was set above.
        EXPECT_TRUE(shell.windowCalls().empty()) << "the main window came up for an offer that cannot be taken";
    }

    // The checks above already contacted the site, so the count is compared with its value just
    // before the call, not with zero.
    const int before = site().server.requestCount();
    const MaybeError err = service.PerformUpdate();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "此版本为未签名的开发版本，无法自动更新");
    EXPECT_EQ(site().server.requestCount(), before) << "nothing is downloaded for an update that cannot be installed";
}

}  // namespace
}  // namespace vellumo
