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
    MaybeError error;
    if (state.status == kStateRunning && state.port > 0) {
        emit(kServiceKind, "ready", fmt::format("Pix2Text 服务运行中:{}", state.port));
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
        if (error) {
            setError(error);
            emit(kServiceKind, "error", error->text());
        } else {
            emit(kServiceKind, "ready", "Pix2Text 服务已启动");
        }
    }
    return error;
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
