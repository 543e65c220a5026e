/*
 * Serves the fake Python archive over loopback HTTP and steers the client to it through
 * environment variables. SetUp builds the archive, installs the default answer and starts the
 * server, and only then can it publish the server's URL and the archive's digest. The server's
 * callback and the tests share the handler and the request count under one mutex.
 */
#include "support/fake_mirror.h"

#include "net/sha256.h"
#include "support/fake_runtime.h"

namespace vellumo::testing {

namespace {
FakeMirror* g_mirror = nullptr;
}

FakeMirror* FakeMirror::instance() { return g_mirror; }

FakeMirror* registerFakeMirror() {
    if (!g_mirror) {
        g_mirror = new FakeMirror;
        ::testing::AddGlobalTestEnvironment(g_mirror);  // GoogleTest owns it
    }
    return g_mirror;
}

std::string FakeMirror::archivePath() const {
    return "/mirror/20250409/cpython-3.12.10+20250409-x86_64-unknown-linux-gnu-install_only.tar.gz";
}

void FakeMirror::SetUp() {
    work_ = std::make_unique<TempDir>();
    archive_ = buildFakePythonArchive(work_->path());
    ASSERT_FALSE(archive_.empty()) << "could not build the fake Python archive";
    // Must come before the server starts: until then the handler is an empty std::function, and
    // calling one throws.
    reset();
    server_ = std::make_unique<LoopbackHttpServer>([this](const ReceivedRequest& req, LoopbackHttpServer::Connection& c) {
        if (req.target != archivePath()) return c.respond(404, "Not Found", "not here");
        Handler h;
        {
            // The handler is copied under the lock and called after it is released, so a slow
            // answer does not block setHandler or archiveRequests, and a handler may call them
            // itself without deadlock.
            std::lock_guard lock(mu_);
            ++archiveRequests_;
            h = handler_;
        }
        h(req, c);
    });
    Sha256 sha;
    sha.update(archive_);
    mirrorEnv_ = std::make_unique<ScopedEnv>("VELLUMO_PYTHON_MIRROR", server_->url("/mirror"));
    indexEnv_ = std::make_unique<ScopedEnv>("VELLUMO_PACKAGE_INDEX", kPackageIndex);
    shaEnv_ = std::make_unique<ScopedEnv>("VELLUMO_PYTHON_SHA256", sha.hexDigest());
}

void FakeMirror::TearDown() {
    server_.reset();
    shaEnv_.reset();
    indexEnv_.reset();
    mirrorEnv_.reset();
    work_.reset();
}

void FakeMirror::setHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
}

void FakeMirror::reset() {
    std::lock_guard lock(mu_);
    archiveRequests_ = 0;
    handler_ = [this](const ReceivedRequest&, LoopbackHttpServer::Connection& c) {
        LoopbackHttpServer::serveBytes(c, archive_);
    };
}

int FakeMirror::archiveRequests() const {
    std::lock_guard lock(mu_);
    return archiveRequests_;
}

}  // namespace vellumo::testing
