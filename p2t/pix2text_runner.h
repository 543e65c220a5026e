#pragma once
// Owns the one local Pix2Text recognition service process.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log_func.h"

namespace vellumo {

class ChildProcess;
class PythonRuntime;

inline constexpr std::string_view kStateStopped = "Stopped";
inline constexpr std::string_view kStateStarting = "Starting";
inline constexpr std::string_view kStateRunning = "Running";

struct ServiceState {
    std::string status;
    int64_t port = 0;
};

class Pix2TextRunner {
public:
    explicit Pix2TextRunner(PythonRuntime& runtime);
    ~Pix2TextRunner();

    void SetLogger(LogFunc logf);

    ServiceState Status();
    MaybeError Stop();
    void setStopped();

private:
    void log(std::string_view scope, std::string_view line) const;

    PythonRuntime& runtime_;
    std::mutex mu_;
    std::shared_ptr<ChildProcess> cmd_;
    int64_t port_ = 0;
    std::string status_{kStateStopped};
    LogFunc logf_;
};

}  // namespace vellumo
