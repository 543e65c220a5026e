// pip and Pix2Text inside the private Python: initialising pip, installing Pix2Text, proving that it
// imports, and installing what pip's check or a failed import says is missing.

#include <fmt/format.h>

#include "base/strings.h"
#include "pyruntime/dependency_repair.h"
#include "pyruntime/python_runtime.h"

namespace vellumo {

namespace {

// Bounds the rounds of repair and validation in EnsurePix2Text. A failed import names one module
// at a time, so several rounds may be needed before the imports succeed.
constexpr int kRepairPasses = 6;

// One line that imports exactly what the recognition service and the conversions need.
const std::string& validationScript() {
    static const std::string script =
        "from PIL import Image; from pix2text import Pix2Text; from pix2text.serve import start_server; "
        "import anyio, fastapi, starlette, uvicorn; print('Pix2Text import ok')";
    return script;
}

// "%w\n%s" of a failed command: the cause's text, a line break, the command's output.
Error commandError(std::string_view prefix, const CommandRun& run) {
    // Needs run.error to be set, as it is dereferenced unchecked. The output has to stay in the
    // text: EnsurePix2Text searches it for the name of the missing module.
    return Error::wrap(*run.error, fmt::format("{}{}\n{}", prefix, run.error->text(), run.output));
}

// {"pix2text"} becomes "-m pip install --upgrade pix2text -i" followed by the index, ready to pass
// to the interpreter.
std::vector<std::string> pipInstall(std::vector<std::string> names, const std::string& index) {
    std::vector<std::string> args{"-m", "pip", "install", "--upgrade"};
    args.insert(args.end(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
    args.push_back("-i");
    args.push_back(index);
    return args;
}

}  // namespace

// Takes prepareMu_ even when called from EnsurePix2Text, which already holds it, so the mutex must
// let the same thread lock it again.
MaybeError PythonRuntime::EnsurePip() {
    std::lock_guard lock(prepareMu_);
    if (!IsPythonReady()) {
        if (auto err = EnsurePython()) return err;
    }
    if (IsPipReady()) return std::nullopt;

    auto python = PythonPath();
    if (!python.ok()) return python.error();
    CommandRun r = run("pip", python.value(), {"-m", "ensurepip", "--upgrade"});
    if (r.error) return commandError("pip 初始化失败: ", r);

    // Must come before the next IsPipReady, so that an answer remembered from before ensurepip is
    // not used again.
    invalidateReadyCache();
    if (!IsPipReady()) return Error("pip 初始化完成，但 python -m pip 仍不可用");
    return std::nullopt;
}

MaybeError PythonRuntime::EnsurePix2Text() {
    std::lock_guard lock(prepareMu_);
    if (!IsPythonReady()) {
        if (auto err = EnsurePython()) return err;
    }
    if (auto err = EnsurePip()) return err;

    auto python = PythonPath();
    if (!python.ok()) return python.error();

    // An installed pix2text is not upgraded here; it goes straight to the repair and validation
    // rounds.
    if (!IsPackageInstalled("pix2text")) {
        CommandRun r = run("pip", python.value(), pipInstall({"pip"}, sources_.packageIndex));
        if (r.error) return commandError("pip 升级失败: ", r);
        r = run("pip", python.value(), pipInstall({"pix2text"}, sources_.packageIndex));
        if (r.error) return commandError("Pix2Text 安装失败: ", r);
    }

    MaybeError lastValidation;
    for (int pass = 0; pass < kRepairPasses; ++pass) {
        // Only logged, because the import test below decides: pip's check may complain about
        // packages that Pix2Text does not need in order to load.
        if (auto err = RepairPix2TextDependencies()) log("依赖修复", "依赖检查未完全通过: " + err->text());

        lastValidation = ValidatePix2Text();
        if (!lastValidation) {
            markPix2TextReady();
            rememberFingerprint();
            return std::nullopt;
        }

        // When a module is named, it is installed and the next round validates again.
        const std::string module = missingModuleFromText(lastValidation->text());
        if (!module.empty()) {
            if (auto err = InstallMissingModule(module)) return err;
            continue;
        }
        // With no module named, reinstalling pix2text is tried in the first round only; in a later
        // round the loop ends and the validation error is returned.
        if (pass != 0) break;
        CommandRun r = run("pip", python.value(), pipInstall({"pix2text"}, sources_.packageIndex));
        if (r.error) return commandError("Pix2Text 修复安装失败: ", r);
    }
    return lastValidation;
}

MaybeError PythonRuntime::PreparePix2Text(bool* checked) {
    // Behind an installation under way, never beside it.
    std::lock_guard lock(prepareMu_);
    const bool known = ReadyByFingerprint();
    // Set before any installing starts, so the caller learns that the full check was needed even
    // when it fails.
    if (checked) *checked = !known;
    if (known) return std::nullopt;
    return EnsurePix2Text();
}

MaybeError PythonRuntime::ValidatePix2Text() {
    auto python = PythonPath();
    if (!python.ok()) return python.error();
    CommandRun r = run("Pix2Text校验", python.value(), {"-c", validationScript()});
    if (r.error) return commandError("Pix2Text 校验失败: ", r);
    return std::nullopt;
}

MaybeError PythonRuntime::RepairPix2TextDependencies() {
    std::lock_guard lock(prepareMu_);
    auto python = PythonPath();
    if (!python.ok()) return python.error();

    CommandRun check = run("依赖检查", python.value(), {"-m", "pip", "check"});
    // The output is read before the error, since pip check also exits with an error when it finds
    // missing requirements. With nothing to install, that error, if there is one, goes back to the
    // caller.
    std::vector<std::string> missing = missingPackagesFromPipCheck(check.output);
    if (missing.empty()) return check.error;

    CommandRun install = run("依赖修复", python.value(), pipInstall(std::move(missing), sources_.packageIndex));
    if (install.error) return commandError("依赖安装失败: ", install);
    return std::nullopt;
}

MaybeError PythonRuntime::InstallMissingModule(std::string_view module) {
    const std::string_view name = trimSpace(module);
    // A blank name counts as success and runs nothing.
    if (name.empty()) return std::nullopt;
    // Never an option on pip's command line, whoever asks.
    if (name.starts_with('-')) return Error(fmt::format("安装缺失模块 {} 失败: 这不是模块名", name));

    std::lock_guard lock(prepareMu_);
    auto python = PythonPath();
    if (!python.ok()) return python.error();
    // pip gets the distribution's name while the messages keep the module's: "cv2" installs
    // opencv-python.
    CommandRun r = run("依赖修复", python.value(), pipInstall({packageNameForModule(name)}, sources_.packageIndex));
    if (r.error) return commandError(fmt::format("安装缺失模块 {} 失败: ", name), r);
    invalidateReadyCache();
    return std::nullopt;
}

}  // namespace vellumo
