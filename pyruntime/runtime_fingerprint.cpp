/*
 * Condenses the on-disk state of a Python installation into one SHA-256, so a later start can
 * compare two strings instead of launching processes. The helper derives the package folders from
 * the interpreter's path; the public function then hashes interpreter data, package metadata and
 * pip constraints, in that fixed order. An empty result means no usable fingerprint: PythonRuntime
 * neither stores one nor accepts it as a match.
 */
#include "pyruntime/runtime_fingerprint.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/fs_path.h"
#include "net/sha256.h"
#include "pyruntime/pip_constraints.h"

namespace vellumo {

namespace fs = std::filesystem;

namespace {

// Where the installation's packages live beside its interpreter: Lib\site-packages next to
// python.exe on Windows, lib/python3.X/site-packages above bin/ on Linux and in a venv.
std::vector<fs::path> sitePackagesDirs(const fs::path& interpreter) {
    std::vector<fs::path> found;
    std::error_code ec;
    // For /opt/py/bin/python3 this tries /opt/py/bin, then /opt/py, where lib is found.
    for (const fs::path& root : {interpreter.parent_path(), interpreter.parent_path().parent_path()}) {
        if (fs::is_directory(root / "Lib" / "site-packages", ec)) found.push_back(root / "Lib" / "site-packages");
        for (const char* lib : {"lib", "lib64"}) {
            fs::directory_iterator it(root / lib, ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                const std::string name = utf8Path(it->path().filename());
                if (name.starts_with("python3") && fs::is_directory(it->path() / "site-packages", ec))
                    found.push_back(it->path() / "site-packages");
            }
            ec.clear();
        }
    }
    // std::unique drops only adjacent equals, and the order feeds the digest, so sorting comes
    // first.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

}  // namespace

std::string runtimeFingerprint(const std::string& pythonExe) {
    const fs::path interpreter = fsPath(pythonExe);
    std::error_code ec;
    const auto size = fs::file_size(interpreter, ec);
    if (ec) return {};
    const auto written = fs::last_write_time(interpreter, ec);
    if (ec) return {};
    const std::vector<fs::path> sites = sitePackagesDirs(interpreter);
    if (sites.empty()) return {};

    Sha256 h;
    h.update(fmt::format("python {} {} {}\n", pythonExe, size, written.time_since_epoch().count()));
    for (const fs::path& site : sites) {
        std::vector<std::string> lines;
        fs::directory_iterator it(site, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const std::string name = utf8Path(it->path().filename());
            // The folder's name carries the distribution's version.
            if (!name.ends_with(".dist-info") && !name.ends_with(".egg-info")) continue;
            std::error_code recordEc;
            const auto record = fs::file_size(it->path() / "RECORD", recordEc);
            // -1 keeps a missing RECORD distinct from an empty one, which gives 0.
            lines.push_back(fmt::format("{} {}\n", name, recordEc ? -1 : static_cast<long long>(record)));
        }
        // A listing cut short would hash as a smaller package set, so the whole result is dropped.
        if (ec) return {};
        // Directory order is unspecified; unsorted, an unchanged folder could hash differently.
        std::sort(lines.begin(), lines.end());
        h.update(fmt::format("site {} {}\n", utf8Path(site), lines.size()));
        for (const std::string& line : lines) h.update(line);
    }
    // Changed constraints alter the digest, so the stored fingerprint stops matching.
    h.update("constraints\n");
    h.update(kPipConstraints);
    return h.hexDigest();
}

}  // namespace vellumo
