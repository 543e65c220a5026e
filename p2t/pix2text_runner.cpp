#include "p2t/pix2text_runner.h"

#include "oshelpers/process.h"

namespace vellumo {

Pix2TextRunner::Pix2TextRunner(PythonRuntime& runtime) : runtime_(runtime) {}

Pix2TextRunner::~Pix2TextRunner() = default;

void Pix2TextRunner::SetLogger(LogFunc logf) { logf_ = std::move(logf); }

void Pix2TextRunner::log(std::string_view scope, std::string_view line) const {
    if (logf_) logf_(scope, line);
}

ServiceState Pix2TextRunner::Status() {
    std::lock_guard lock(mu_);
    return {status_, port_};
}

MaybeError Pix2TextRunner::Stop() {
    std::lock_guard lock(mu_);
    if (cmd_) cmd_->kill();
    cmd_.reset();
    port_ = 0;
    status_ = kStateStopped;
    return {};
}

void Pix2TextRunner::setStopped() {
    std::lock_guard lock(mu_);
    cmd_.reset();
    port_ = 0;
    status_ = kStateStopped;
}

}  // namespace vellumo
