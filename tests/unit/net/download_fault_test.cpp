// downloadToFile on the failure paths: a disk that fills up, and every way an exchange can break,
// each leaving no file and no open descriptor behind.
#include "net/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "net/http_clients.h"
#include "support/descriptors.h"
#include "support/loopback_http_server.h"
#include "support/test_env.h"

namespace vellumo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LoopbackHttpServer;
using testing::ReceivedRequest;
using Conn = LoopbackHttpServer::Connection;
using Stage = DownloadFailure::Stage;

// The letters repeat every 26 bytes, so index 26 is 'a' again.
std::string body(std::size_t n) {
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + i % 26);
    return b;
}

// Fills in what the tests share. By default no stop can be requested and no deadline applies,
// which leaves the 20 s total as the time limit set here. The createFile callback accepts whatever
// head arrives and only names dest; it creates nothing itself.
DownloadResult download(const std::string& url, const fs::path& dest, std::stop_token stop = {},
                        std::optional<SteadyClock::time_point> deadline = {}) {
    return downloadToFile({.request = {.url = url},
                           .client = {.total = 20s, .proxy = HttpClientConfig::Proxy::Direct},
                           .stop = stop,
                           .deadline = deadline,
                           .createFile = [dest](const HttpResponse&) -> Result<std::string> { return dest.string(); },
                           .logf = {},
                           .scope = "",
                           .now = systemNow()});
}

// libcurl and OpenSSL open what they keep for the whole process on first use; take the count after.
void warmUp(const fs::path& dir) {
    LoopbackHttpServer server([](const ReceivedRequest&, Conn& c) { c.respond(200, "OK", "warm"); });
    ASSERT_FALSE(download(server.url("/"), dir / "warm").failure);
}

// A tmpfs of a few pages, mounted for the test: a disk that really runs full. Needs root.
class SmallDisk {
public:
    // With 16 pages of 4096 bytes the mount option reads size=65536. The directory may already
    // exist from an earlier case, which create_directories accepts.
    SmallDisk(const fs::path& at, std::size_t bytes) : at_(at) {
        fs::create_directories(at);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            // errno is turned into text at once, before a later call can overwrite it.
            why_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        // MNT_DETACH takes the mount out of the tree even if something still uses it, so the
        // temporary directory around it can be removed afterwards.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    std::uint64_t freeBytes() const {
        struct statvfs s {};
        ::statvfs(at_.c_str(), &s);
        // Widening one factor first makes the multiplication run in 64 bits.
        return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
    }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string why_;
};

TEST(DownloadToFileFaults, AFullDiskFailsTheDownloadAndRemovesThePartialFile) {
    constexpr std::size_t kPage = 4096;
    struct Case {
        const char* name;
        std::size_t freePages;  // left free on a 16-page disk before the download
        std::size_t bodyBytes;
        Stage stage;
        const char* operation;  // how the error text begins
    };
    // The first body is 1048576 bytes against 65536 free, so it cannot fit. The second is only
    // 1000 bytes but finds no free page at all.
    const Case cases[] = {
        // Writes go straight to the disk and one of them fails while the body still flows.
        {"the body outgrows the disk", 16, 1 << 20, Stage::Copy, "write "},
        // A body this small stays in the stream's buffer until the close, which meets the full disk.
        {"the buffered bytes fail on close", 0, 1000, Stage::Close, "close "},
    };
    testing::TempDir dir;
    // Without this first download, descriptors that the libraries keep for the whole process would
    // show up as leaks in the first case.
    warmUp(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path mount = dir / "disk";
        SmallDisk disk(mount, 16 * kPage);
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.why() << "); needs root";
        if (c.freePages < 16) {
            // For freePages 0 this writes 16 * 4096 = 65536 bytes and takes the whole disk. The
            // temporary stream closes at the end of the statement, so the bytes are out before the
            // free space is measured.
            std::ofstream(mount / "filler", std::ios::binary) << std::string((16 - c.freePages) * kPage, 'f');
        }
        ASSERT_EQ(disk.freeBytes(), c.freePages * kPage) << "the disk is not as full as the case needs";

        // The count is taken before the server exists and compared after the inner block has
        // destroyed it, so the server's own sockets do not count as left open.
        const auto before = testing::openDescriptors();
        {
            const std::string bytes = body(c.bodyBytes);
            LoopbackHttpServer server([&](const ReceivedRequest&, Conn& conn) { LoopbackHttpServer::serveBytes(conn, bytes); });
            const DownloadResult got = download(server.url("/installer"), mount / "installer.tmp");
            ASSERT_TRUE(got.failure);
            EXPECT_EQ(got.failure->stage, c.stage);
            EXPECT_THAT(got.failure->error.text(), ::testing::StartsWith(c.operation));
            EXPECT_THAT(got.failure->error.text(), HasSubstr("No space left on device"));
        }
        // The disk is still mounted here, since its destructor runs at the end of the loop body;
        // after that the path would be missing in any case and the check would prove nothing.
        EXPECT_FALSE(fs::exists(mount / "installer.tmp")) << "the partial file is removed";
        EXPECT_EQ(testing::newDescriptors(before, testing::openDescriptors()), "") << "left open";
    }
}

TEST(DownloadToFileFaults, NoFailureLeavesADescriptorOrAFile) {
    struct Case {
        const char* name;
        // Answers the download; `stop` can be requested from inside the answer.
        std::function<void(Conn&, std::stop_source&)> serve;
        Stage stage;
        bool deadline = false;
    };
    // Half of the 400000 bytes that the handlers below declare. They capture it by reference, so
    // it has to outlive the table.
    const std::string half = body(200000);
    const std::vector<Case> cases = {
        {"error status", [](Conn& c, std::stop_source&) { c.respond(404, "Not Found", "none"); }, Stage::Status, false},
        {"body cut short",
         [&](Conn& c, std::stop_source&) {
             // The head promises 400000 bytes, 200000 follow, and the handler returns, so the
             // client sees the body end early.
             c.write("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\nConnection: close\r\n\r\n");
             c.write(half);
         },
         Stage::Copy, false},
        {"cancelled while the body flows",
         [&](Conn& c, std::stop_source& stop) {
             c.write("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n");
             c.write(half);
             // The stop comes after half of the body is written, which puts the failure in the
             // copy stage. The sleep that follows keeps the server from ending the body itself.
             stop.request_stop();
             c.sleepFor(20s);
         },
         Stage::Copy, false},
        {"deadline passed while the body flows",
         [&](Conn& c, std::stop_source&) {
             c.write("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n");
             c.write(half);
             c.sleepFor(20s);
         },
         Stage::Copy, true},
        {"head never comes, cancelled",
         [](Conn& c, std::stop_source& stop) {
             // Nothing has been written when the stop is requested, so the exchange breaks off
             // before there is a head and the stage is Send.
             stop.request_stop();
             c.sleepFor(20s);
         },
         Stage::Send, false},
    };
    testing::TempDir dir;
    warmUp(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dest = dir / "file.tmp";
        const auto before = testing::openDescriptors();
        {
            // Declared before the server and so destroyed after it, because the handler holds a
            // reference to it.
            std::stop_source stop;
            LoopbackHttpServer server([&](const ReceivedRequest&, Conn& conn) { c.serve(conn, stop); });
            // The deadline is worked out once the server is up, so starting the server does not
            // use up any of it. The 500 ms leave time for the head and half of the body to arrive,
            // and the failure then falls in Copy and not in Send.
            const auto deadline = c.deadline ? std::optional(SteadyClock::now() + 500ms) : std::nullopt;
            const DownloadResult got = download(server.url("/f"), dest, stop.get_token(), deadline);
            ASSERT_TRUE(got.failure);
            EXPECT_EQ(got.failure->stage, c.stage) << got.failure->error.text();
        }
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_EQ(testing::newDescriptors(before, testing::openDescriptors()), "") << "left open";
    }

    // The destination cannot be made, or nobody listens at all.
    const auto before = testing::openDescriptors();
    {
        LoopbackHttpServer server([&](const ReceivedRequest&, Conn& conn) { LoopbackHttpServer::serveBytes(conn, half); });
        // The server would answer in full; only the parent folder "missing" is absent, so the
        // failure comes from opening the destination.
        const DownloadResult noFolder = download(server.url("/f"), dir / "missing" / "file.tmp");
        ASSERT_TRUE(noFolder.failure);
        EXPECT_EQ(noFolder.failure->stage, Stage::Create);
        EXPECT_THAT(noFolder.failure->error.text(), ::testing::StartsWith("open "));
    }
    std::string closedUrl;
    {
        // This server lives just long enough to give a URL. Once the block ends, the URL names a
        // port on which it no longer listens.
        LoopbackHttpServer gone([](const ReceivedRequest&, Conn&) {});
        closedUrl = gone.url("/f");
    }
    const DownloadResult refused = download(closedUrl, dir / "file.tmp");
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->stage, Stage::Send);
    EXPECT_EQ(testing::newDescriptors(before, testing::openDescriptors()), "") << "left open";
}

}  // namespace
}  // namespace vellumo
