#include "p2t/service_process.h"

#include <utility>

#include "p2t/listener_owner.h"

namespace vellumo {

void drainPipe(std::string_view scope, const std::function<Result<std::size_t>(char*, std::size_t)>& read,
               LiveLogBuffer* collector, const LogFunc& logf) {
    readLines(
        read,
        [&](std::string_view line) {
            if (collector) collector->add(std::string(line));
            if (logf) logf(scope, line);
        },
        // The service's streams end quietly on a read error or an over-long line; the rest of
        // such a line is skipped so the service never blocks on a full pipe.
        [](const std::string&) {});
}

Result<std::shared_ptr<ServiceProcess>> ServiceProcess::start(const ProcessOptions& options, std::string scope,
                                                              LogFunc logf) {
    auto child = ChildProcess::start(options);
    if (!child) return child.error();
    std::shared_ptr<ServiceProcess> proc(
        new ServiceProcess(std::move(child).value(), std::move(scope), std::move(logf)));
    ServiceProcess* p = proc.get();
    p->outReader_ = std::thread([p] {
        drainPipe(p->scope_, [p](char* b, std::size_t n) { return p->child_->readOut(b, n); }, &p->output_,
                  p->logf_);
    });
    p->errReader_ = std::thread([p] {
        drainPipe(p->scope_, [p](char* b, std::size_t n) { return p->child_->readErr(b, n); }, &p->output_,
                  p->logf_);
    });
    p->waiter_ = std::thread([p] { p->waitForEnd(); });
    return proc;
}

ServiceProcess::ServiceProcess(std::unique_ptr<ChildProcess> child, std::string scope, LogFunc logf)
    : child_(std::move(child)), scope_(std::move(scope)), logf_(std::move(logf)) {}

ServiceProcess::~ServiceProcess() {
    child_->kill();
    if (waiter_.joinable()) waiter_.join();
    // Only when start() failed between the threads: the waiter joins the readers otherwise.
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
}

void ServiceProcess::waitForEnd() {
    // The readers first: the notice must find every line the process wrote in the collector.
    outReader_.join();
    errReader_.join();
    ExitStatus status = child_->wait();
    MaybeError result;
    if (!status.success()) result = Error(exitErrorText(status));
    {
        std::lock_guard lock(mu_);
        exit_ = std::move(result);
    }
    ended_.notify_all();
}

void ServiceProcess::kill() { child_->kill(); }

bool ServiceProcess::ownsListener(int64_t port) const {
    return port > 0 && port < 65536 && loopbackListenerOwnedBy(*child_, static_cast<int>(port));
}

std::optional<MaybeError> ServiceProcess::exited() const {
    std::lock_guard lock(mu_);
    return exit_;
}

MaybeError ServiceProcess::waitExit() const {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [this] { return exit_.has_value(); });
    return *exit_;
}

}  // namespace vellumo
