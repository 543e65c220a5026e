// Starting and stopping the recognition service on behalf of the pages.

#include <fmt/format.h>

#include "app/client_service.h"
#include "pyruntime/python_runtime.h"
#include "p2t/pix2text_runner.h"

namespace vellumo {

namespace {
constexpr std::string_view kServiceKind = "服务";
}

MaybeError ClientService::ensureService() {
    const ServiceState state = p2t_.Status();
    if (state.status == kStateRunning && state.port > 0) {
        emit(kServiceKind, "ready", fmt::format("Pix2Text 服务运行中:{}", state.port));
        return std::nullopt;
    }
    MaybeError error;
    if (state.status == kStateStarting) {
        // The warm-up (or another caller) is starting it: only what is left of that start is waited for.
        emit(kServiceKind, "running", "识别服务正在启动…");
        error = p2t_.Start(kDefaultServicePort);
    } else {
        // Models missing: fetched first, where the user sees it, rather than by the service in
        // silence (past its start deadline on a slow link). An answering service is never asked.
        if (modelsMissing()) {
            emit(kServiceKind, "running", kModelFetchMessage);
            error = runtime_.PreparePix2Text();
            if (!error) error = fetchModels(quit_.get_token());
        }
        if (!error) {
            emit(kServiceKind, "running", "正在启动 Pix2Text 服务...");
            error = p2t_.Start(kDefaultServicePort);
        }
    }
    if (error) {
        setError(error);
        emit(kServiceKind, "error", error->text());
    } else {
        emit(kServiceKind, "ready", "Pix2Text 服务已启动");
    }
    return error;
}

void ClientService::warmUpServiceOnce() {
    if (warmUpAsked_.exchange(true)) return;
    if (!settings().warmUpService) return;
    // Only a runtime the checks accepted and whose models are in place: the warm-up installs,
    // checks and fetches nothing.
    if (!runtime_.ReadyByFingerprint() || modelsMissing()) return;
    if (p2t_.Status().status != kStateStopped) return;
    addLog(kServiceKind, "启动时预热识别服务");
    const auto warm = [this] {
        emit(kServiceKind, "running", "识别服务正在启动…");
        if (auto err = p2t_.StartInBackground(kDefaultServicePort)) {
            // Not the last error: nobody asked for this start, and a recognition says it again.
            addLog(kServiceKind, "预热识别服务失败: " + err->text());
            emit(kServiceKind, "error", err->text());
            return;
        }
        emit(kServiceKind, "ready", "Pix2Text 服务已启动");
    };
    if (auto err = startTask(warm)) addLog(kServiceKind, "预热识别服务失败: " + err->text());
}

std::pair<RuntimeStatus, MaybeError> ClientService::StartPix2Text() {
    MaybeError error = ensureService();
    return {GetStatus(), std::move(error)};
}

std::pair<RuntimeStatus, MaybeError> ClientService::StopPix2Text() {
    MaybeError error = p2t_.Stop();
    if (error) setError(error);
    return {GetStatus(), error};
}

}  // namespace vellumo
