// Preparing the whole private runtime on demand, with progress as "运行环境" task events.

#include "app/client_service.h"
#include "pyruntime/python_runtime.h"

namespace vellumo {

std::pair<RuntimeStatus, MaybeError> ClientService::EnsureRuntime() {
    constexpr std::string_view kKind = "运行环境";
    const auto fail = [&](const Error& err) {
        setError(err);
        emit(kKind, "error", err.text());
        return std::pair<RuntimeStatus, MaybeError>{GetStatus(), err};
    };

    emit(kKind, "running",
         runtime_.IsPythonReady() ? "已检测到 Python，继续校验 pip / Pix2Text..."
                                  : "未检测到 Python，正在下载并安装 Python（首次较慢，详见命令日志）...");
    if (auto err = runtime_.EnsurePython()) return fail(*err);

    emit(kKind, "running", "正在初始化 pip...");
    if (auto err = runtime_.EnsurePip()) return fail(*err);

    emit(kKind, "running", "正在校验 / 安装 Pix2Text 及依赖...");
    if (auto err = runtime_.EnsurePix2Text()) return fail(*err);

    emit(kKind, "ready", "运行环境已就绪");
    return {GetStatus(), std::nullopt};
}

}  // namespace vellumo
