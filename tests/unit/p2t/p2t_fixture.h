#pragma once
// A private Python that is the fake interpreter, with the fake Pix2Text command line behind it, in a
// throw-away local app-data folder; plus the small checks the service tests share.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/endpoints.h"
#include "p2t/pix2text_runner.h"
#include "pyruntime/python_runtime.h"
#include "support/fake_runtime.h"
#include "support/log_recorder.h"
#include "support/test_env.h"

namespace vellumo::testing {

namespace fs = std::filesystem;

inline std::string readText(const fs::path& path) { return readFile(path); }

inline void writeText(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline int count(LogRecorder& log, std::string_view scope, std::string_view line) {
    std::lock_guard lock(log.mu);
    int n = 0;
    for (const auto& [s, l] : log.entries) n += (s == scope && l == line);
    return n;
}

inline bool contains(LogRecorder& log, std::string_view needle) {
    for (const auto& l : log.lines())
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

// Gone, or a zombie nobody reaps: either way it no longer runs.
inline bool processRuns(long pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// Holds a loopback port busy while it lives.
class PortHolder {
public:
    explicit PortHolder(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
    }
    ~PortHolder() { ::close(fd_); }
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

// A local app-data folder whose private Python is the fake interpreter with everything Pix2Text
// needs installed.
class FakeRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path().string();
        localAppData_.emplace("LOCALAPPDATA", root_);
        runtime_ = std::make_unique<PythonRuntime>(std::string(kPythonVersion), sources_);
        runtime_->SetLogger(log_.func());
        python_ = runtime_->PythonPath().value();
        fake_.emplace(fs::path(python_).parent_path().parent_path());
        fake_->install();
        state_ = {
            {"modules", {"PIL", "pix2text", "anyio", "fastapi", "starlette", "uvicorn", "multipart"}},
            {"packages",
             {{"pix2text", "1.1.4"}, {"pillow", "10.0.0"}, {"anyio", "4.0.0"}, {"fastapi", "0.110.0"},
              {"starlette", "0.36.0"}, {"uvicorn", "0.29.0"}, {"python-multipart", "0.0.9"}}},
            {"pix2text", {{"serve", {{"pid_file", file("pids")}}}}},
        };
        saveState();
        runner_ = std::make_unique<Pix2TextRunner>(*runtime_, timings());
        runner_->SetLogger(log_.func());
    }

    void TearDown() override {
        runner_.reset();
        runtime_.reset();
        localAppData_.reset();
    }

    virtual StartTimings timings() const {
        return {.readyWindow = std::chrono::seconds(20), .pollInterval = std::chrono::milliseconds(50), .attempts = 4};
    }

    std::string file(std::string_view name) const { return (fs::path(root_) / name).string(); }

    nlohmann::json& p2t() { return state_["pix2text"]; }

    // The fake reads its state afresh on every call and request: replaced whole, never seen half written.
    void saveState() {
        const fs::path path = fake_->home() / "fake_state.json";
        writeText(path.string() + ".tmp", state_.dump());
        fs::rename(path.string() + ".tmp", path);
    }

    // Pids of the serving processes, in order of start: (role, pid).
    std::vector<std::pair<std::string, long>> servicePids() const {
        std::vector<std::pair<std::string, long>> pids;
        std::istringstream in(readText(file("pids")));
        std::string role;
        long pid = 0;
        while (in >> role >> pid) pids.emplace_back(role, pid);
        return pids;
    }

    bool noServiceProcessRuns() const {
        return eventually([&] {
            for (const auto& [role, pid] : servicePids())
                if (processRuns(pid)) return false;
            return true;
        });
    }

    TempDir dir_;
    // What the runtime is made with; a test's constructor may change it before SetUp.
    RuntimeSources sources_ = runtimeSources();
    std::optional<ScopedEnv> localAppData_;
    std::optional<FakePython> fake_;
    std::string root_;
    std::string python_;
    nlohmann::json state_;
    LogRecorder log_;
    std::unique_ptr<PythonRuntime> runtime_;
    std::unique_ptr<Pix2TextRunner> runner_;
};

}  // namespace vellumo::testing
