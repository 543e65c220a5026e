// Preparing the whole private runtime on demand, with progress as "运行环境" task events; the
// models the service loads, fetched (or imported from a pack) as a step the user can follow.

#include "app/client_service.h"
#include "base/latest_throttle.h"
#include "pyruntime/python_runtime.h"

namespace vellumo {

namespace {
constexpr std::string_view kRuntimeKind = "运行环境";
// The pages get a progress report at most this often; the last one always.
constexpr auto kModelProgressInterval = std::chrono::milliseconds(100);
}  // namespace

bool ClientService::modelsMissing() { return runtime_.ModelStepEnabled() && !runtime_.ModelsPresent(); }

MaybeError ClientService::withModelProgress(
    const std::function<MaybeError(const ModelProgressFunc&)>& work) {
    LatestThrottle<ModelProgress> throttle(kModelProgressInterval, now_);
    const ModelProgressFunc report = [&](const ModelProgress& p) {
        if (auto out = throttle.offer(p)) sendEvent(events::kModelProgress, toWire(Json(*out)));
    };
    MaybeError error = work(report);
    if (auto last = throttle.flush()) sendEvent(events::kModelProgress, toWire(Json(*last)));
    return error;
}

MaybeError ClientService::fetchModels(std::stop_token stop) {
    return withModelProgress([&](const ModelProgressFunc& report) { return runtime_.FetchModels(stop, report); });
}

std::pair<RuntimeStatus, MaybeError> ClientService::EnsureRuntime() { return prepareRuntime(true); }

std::pair<RuntimeStatus, MaybeError> ClientService::prepareRuntime(bool fullChecks) {
    // A conversion on the runtime the checks last accepted runs none of them; the steps read the same.
    if (!fullChecks) runtime_.ReadyByFingerprint();
    const auto fail = [&](const Error& err) {
        setError(err);
        emit(kRuntimeKind, "error", err.text());
        return std::pair<RuntimeStatus, MaybeError>{GetStatus(), err};
    };

    emit(kRuntimeKind, "running",
         runtime_.IsPythonReady() ? "已检测到 Python，继续校验 pip / Pix2Text..."
                                  : "未检测到 Python，正在下载并安装 Python（首次较慢，详见命令日志）...");
    if (auto err = runtime_.EnsurePython()) return fail(*err);

    emit(kRuntimeKind, "running", "正在初始化 pip...");
    if (auto err = runtime_.EnsurePip()) return fail(*err);

    emit(kRuntimeKind, "running", "正在校验 / 安装 Pix2Text 及依赖...");
    if (auto err = fullChecks ? runtime_.EnsurePix2Text() : runtime_.PreparePix2Text()) return fail(*err);

    // Only when something is missing: a ready runtime still reports exactly its four steps.
    if (modelsMissing()) {
        emit(kRuntimeKind, "running", kModelFetchMessage);
        if (auto err = fetchModels(quit_.get_token())) return fail(*err);
    }

    emit(kRuntimeKind, "ready", "运行环境已就绪");
    return {GetStatus(), std::nullopt};
}

std::pair<RuntimeStatus, MaybeError> ClientService::ImportModelPack() {
    if (!shell_) return {GetStatus(), Error("no desktop shell: the model pack dialog was canceled")};
    auto chosen = shell_->openDialog({"选择模型包", false, false, false, {{"模型包", "*.zip"}}});
    // A cancelled dialog changes nothing: no event, no last error.
    if (!chosen) return {GetStatus(), chosen.error()};
    if (chosen.value().empty()) return {GetStatus(), Error("the model pack dialog was canceled")};

    emit(kRuntimeKind, "running", "正在导入模型包...");
    MaybeError error = withModelProgress([&](const ModelProgressFunc& report) {
        return runtime_.ImportModelPack(quit_.get_token(), chosen.value().front(), report);
    });
    if (error) {
        setError(error);
        emit(kRuntimeKind, "error", error->text());
        return {GetStatus(), error};
    }
    emit(kRuntimeKind, "ready", "运行环境已就绪");
    return {GetStatus(), std::nullopt};
}

}  // namespace vellumo
