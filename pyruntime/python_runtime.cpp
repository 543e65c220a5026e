#include "pyruntime/python_runtime.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <system_error>

#include <fmt/format.h>

#include "base/fs_path.h"
#include "oshelpers/app_paths.h"
#include "oshelpers/capture.h"
#include "pyruntime/pip_constraints.h"
#include "pyruntime/runtime_fingerprint.h"
#include "base/file_text.h"

namespace vellumo {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr const char* kInterpreter = "python.exe";
constexpr const char* kScripts = "Scripts";
constexpr const char* kP2TProgram = "p2t.exe";
#else
constexpr const char* kInterpreter = "bin/python3";
constexpr const char* kScripts = "bin";
constexpr const char* kP2TProgram = "p2t";
#endif

// Check processes run directly: not logged, no time limit. Like every run of the private Python,
// in the app-data folder (a "pip" folder where the client was started must not stand in for pip)
// and without the user's PYTHON* variables.
Result<CapturedRun> runCheck(const std::string& program, const std::vector<std::string>& args) {
    ProcessOptions options{program, args, appDataDir(), {}, ProcessOptions::Output::Merged, droppedPythonVariables()};
    return captureProcess(options);
}

bool exitsZero(const std::string& program, const std::vector<std::string>& args) {
    auto run = runCheck(program, args);
    return run && run.value().status.success();
}

}  // namespace

PythonRuntime::PythonRuntime(std::string version, RuntimeSources sources, NowFunc now)
    : version_(std::move(version)), sources_(std::move(sources)), now_(std::move(now)) {}

void PythonRuntime::SetLogger(LogFunc logf) { logf_ = std::move(logf); }

void PythonRuntime::log(std::string_view scope, std::string_view line) const {
    if (logf_) logf_(scope, line);
}

Result<std::string> PythonRuntime::installDir() const {
    auto base = localAppDataDir();
    if (!base) return base.error();
    return utf8Path(fsPath(base.value()) / "Programs" / "Python" / "Python312");
}

Result<std::string> PythonRuntime::PythonPath() const {
    if (!sources_.pythonExe.empty()) return sources_.pythonExe;
    auto dir = installDir();
    if (!dir) return dir;
    return utf8Path(fsPath(dir.value()) / kInterpreter);
}

Result<std::string> PythonRuntime::ScriptsDir() const {
    auto dir = installDir();
    if (!dir) return dir;
    return utf8Path(fsPath(dir.value()) / kScripts);
}

Result<std::string> PythonRuntime::P2TPath() const {
    auto dir = ScriptsDir();
    if (!dir) return dir;
    return utf8Path(fsPath(dir.value()) / kP2TProgram);
}

template <class Check>
bool PythonRuntime::cached(CacheEntry& entry, Check check) {
    std::unique_lock lock(cacheMu_);
    if (entry.ready && entry.checkedAt && now_() - *entry.checkedAt < kReadyCacheTTL) return true;
    // The three pages and the first caller ask at once at start-up: one check serves them all.
    if (entry.inFlight) {
        std::shared_future<bool> shared = *entry.inFlight;
        lock.unlock();
        return shared.get();
    }
    std::promise<bool> mine;
    entry.inFlight = mine.get_future().share();
    const std::uint64_t generation = entry.generation;
    lock.unlock();

    const bool ok = check();
    lock.lock();
    if (entry.generation == generation) {
        entry.ready = ok;
        entry.checkedAt = now_();
        entry.inFlight.reset();
    }
    lock.unlock();
    mine.set_value(ok);
    return ok;
}

bool PythonRuntime::IsPythonReady() { return cached(python_, [this] { return checkPython(); }); }
bool PythonRuntime::IsPipReady() { return cached(pip_, [this] { return checkPip(); }); }
bool PythonRuntime::IsPix2TextReadyQuick() { return cached(p2t_, [this] { return checkPix2TextModules(); }); }

bool PythonRuntime::checkPython() {
    auto python = PythonPath();
    if (!python) return false;
    std::error_code ec;
    if (!fs::exists(fsPath(python.value()), ec)) return false;
    auto run = runCheck(python.value(), {"--version"});
    return run && run.value().status.success() && run.value().output.find("Python " + sources_.acceptedVersion) != std::string::npos;
}

bool PythonRuntime::checkPip() {
    auto python = PythonPath();
    return python && exitsZero(python.value(), {"-m", "pip", "--version"});
}

bool PythonRuntime::checkPix2TextModules() {
    for (const char* module : {"pix2text", "PIL", "anyio", "fastapi", "multipart", "starlette", "uvicorn"}) {
        if (!IsModuleInstalled(module)) return false;
    }
    return true;
}

bool PythonRuntime::IsModuleInstalled(std::string_view module) {
    auto python = PythonPath();
    if (!python) return false;
    const std::string script = fmt::format(
        "import importlib.util; raise SystemExit(0 if importlib.util.find_spec({}) else 1)", quoteString(module));
    return exitsZero(python.value(), {"-c", script});
}

bool PythonRuntime::IsPackageInstalled(std::string_view package) {
    if (!IsPipReady()) return false;
    auto python = PythonPath();
    return python && exitsZero(python.value(), {"-m", "pip", "show", std::string(package)});
}

void PythonRuntime::invalidateReadyCache() {
    ForgetFingerprint();
    std::lock_guard lock(cacheMu_);
    for (CacheEntry* e : {&python_, &pip_, &p2t_}) {
        e->ready = false;
        e->checkedAt.reset();
        // A check begun before the change may have seen the old state: its answer is not kept.
        e->inFlight.reset();
        ++e->generation;
    }
}

void PythonRuntime::confirmByRunningService() {
    std::lock_guard lock(cacheMu_);
    for (CacheEntry* e : {&python_, &p2t_}) {
        // A check under way keeps its turn; its answer lands later as usual.
        if (e->inFlight) continue;
        e->ready = true;
        e->checkedAt = now_();
    }
}

std::string PythonRuntime::fingerprintPath() const { return utf8Path(fsPath(appDataDir()) / "runtime-fingerprint"); }

void PythonRuntime::rememberFingerprint() {
    auto python = PythonPath();
    const std::string fingerprint = python ? runtimeFingerprint(python.value()) : std::string();
    if (fingerprint.empty()) {
        ForgetFingerprint();
        return;
    }
    // Not kept is only slower: the next start runs the checks again.
    if (auto err = writeFileAtomically(fingerprintPath(), fingerprint)) log("依赖检查", "运行环境指纹未保存: " + err->text());
}

void PythonRuntime::ForgetFingerprint() { removeFileQuietly(fingerprintPath()); }

bool PythonRuntime::ReadyByFingerprint() {
    auto python = PythonPath();
    if (!python) return false;
    auto kept = readFileBytes(fingerprintPath());
    if (!kept || kept.value().empty()) return false;
    if (runtimeFingerprint(python.value()) != kept.value()) return false;
    std::lock_guard lock(cacheMu_);
    for (CacheEntry* e : {&python_, &pip_, &p2t_}) {
        if (e->inFlight) continue;
        e->ready = true;
        e->checkedAt = now_();
    }
    return true;
}

void PythonRuntime::refreshFromFingerprint() {
    {
        std::lock_guard lock(cacheMu_);
        const auto fresh = [&](const CacheEntry& e) {
            return e.inFlight || (e.ready && e.checkedAt && now_() - *e.checkedAt < kReadyCacheTTL);
        };
        if (fresh(python_) && fresh(pip_) && fresh(p2t_)) return;
    }
    ReadyByFingerprint();
}

void PythonRuntime::markPix2TextReady() {
    std::lock_guard lock(cacheMu_);
    p2t_.ready = true;
    p2t_.checkedAt = now_();
}

namespace {

std::string fileURL(std::string_view path) {
    std::string url = "file://";
    if (!path.starts_with('/')) url += '/';  // a drive letter: file:///C:/...
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : path) {
        if (c == '\\') c = '/';
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~' || c == ':') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> pipConstraintEnv() {
    // Written on every run, so a client update's constraints replace an older copy.
    const std::string path = utf8Path(fsPath(appDataDir()) / "pip-constraints.txt");
    auto current = readFileBytes(path);
    if (!current || current.value() != kPipConstraints) {
        // Through a file of this thread's own, renamed over the old one: a pip run started at the
        // same moment reads either copy whole, never half of one.
        const std::string tmp = fmt::format("{}.{}.tmp", path, std::hash<std::thread::id>{}(std::this_thread::get_id()));
        {
            std::ofstream out(fsPath(tmp), std::ios::binary | std::ios::trunc);
            out << kPipConstraints;
            if (!out.flush()) return {};
        }
        std::error_code ec;
        fs::rename(fsPath(tmp), fsPath(path), ec);
        if (ec) {
            removeFileQuietly(tmp);
            return {};
        }
    }
    // pip splits the variable at white space: a file URL keeps a path with spaces in one piece.
    std::string value = fileURL(path);
    if (const char* inherited = std::getenv("PIP_CONSTRAINT"); inherited && *inherited) {
        value += ' ';
        value += inherited;
    }
    return {{"PIP_CONSTRAINT", value}};
}

CommandRun PythonRuntime::run(std::string_view scope, const std::string& program,
                              const std::vector<std::string>& args) {
    // The app-data folder, as for the service and the conversions: never the inherited working
    // folder, where a "pip" folder would run instead of pip.
    return runCommandWithLogContext(std::stop_token{}, scope, logf_, appDataDir(), program, args, pipConstraintEnv());
}

}  // namespace vellumo
