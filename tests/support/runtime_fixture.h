#pragma once
// A private runtime in a scratch profile: LOCALAPPDATA and TMPDIR point into a fresh folder, the
// runtime's log lines are recorded, and its clock is moved by hand.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/endpoints.h"
#include "pyruntime/python_runtime.h"
#include "support/fake_runtime.h"
#include "support/log_recorder.h"
#include "support/test_env.h"

namespace vellumo::testing {

struct HandClock {
    std::atomic<SteadyClock::rep> ticks{SteadyClock::now().time_since_epoch().count()};
    NowFunc func() {
        return [this] { return SteadyClock::time_point(SteadyClock::duration(ticks.load())); };
    }
    void advance(SteadyClock::duration d) { ticks += d.count(); }
};

class RuntimeFixture : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv localAppData{"LOCALAPPDATA", (dir / "local").string()};
    ScopedEnv tmp{"TMPDIR", (dir / "tmp").string()};
    HandClock clock;
    LogRecorder logs;

    // Every log line so far as "scope|line".
    std::vector<std::string> scopedLines() {
        std::lock_guard lock(logs.mu);
        std::vector<std::string> out;
        for (const auto& [scope, line] : logs.entries) out.push_back(scope + "|" + line);
        return out;
    }
    void clearLogs() {
        std::lock_guard lock(logs.mu);
        logs.entries.clear();
    }
    PythonRuntime runtime{"3.12.10", runtimeSources(), clock.func()};
    std::filesystem::path installDir = dir / "local" / "Programs" / "Python" / "Python312";
    FakePython fake{installDir};

    RuntimeFixture() {
        std::filesystem::create_directories(dir / "tmp");
        runtime.SetLogger(logs.func());
    }
};

}  // namespace vellumo::testing
