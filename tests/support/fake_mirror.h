#pragma once
// One loopback installer mirror per test program, serving the fake Python archive where the
// client looks for the standalone build. The endpoints of the test suites come from the
// environment once per process, so the mirror and the archive's SHA-256 pin are set up before any
// test runs; each test then picks how the mirror answers.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "support/loopback_http_server.h"
#include "support/test_env.h"

namespace vellumo::testing {

class FakeMirror : public ::testing::Environment {
public:
    using Handler = std::function<void(const ReceivedRequest&, LoopbackHttpServer::Connection&)>;

    // The instance registered by registerFakeMirror(); null before.
    static FakeMirror* instance();

    void SetUp() override;
    void TearDown() override;

    const std::string& archive() const { return archive_; }  // the good archive's bytes
    std::string archivePath() const;  // the path under which the client asks for it
    // The answer for the archive's path (others get 404). Default: the archive itself.
    void setHandler(Handler handler);
    void reset();  // back to the default answer, requests forgotten
    int archiveRequests() const;
    static constexpr const char* kPackageIndex = "https://pypi.invalid/simple";

private:
    std::unique_ptr<TempDir> work_;
    std::unique_ptr<LoopbackHttpServer> server_;
    std::string archive_;
    mutable std::mutex mu_;
    Handler handler_;
    int archiveRequests_ = 0;
    std::unique_ptr<ScopedEnv> mirrorEnv_, indexEnv_, shaEnv_;
};

// Registers the mirror with GoogleTest; call from a static initialiser of the test program.
FakeMirror* registerFakeMirror();

}  // namespace vellumo::testing
