/*
 * Loads and saves the user's choices as a small JSON object. Loading never fails towards the
 * caller: parseSettings reports what is wrong, and loadSettings turns that into a log line and
 * defaults.
 */
#include "app/settings.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/file_text.h"
#include "base/fs_path.h"
#include "base/json.h"

namespace vellumo {

namespace {

// Far above what the file ever holds: a bigger file is not ours to parse.
constexpr std::uintmax_t kMaxSettingsBytes = 64 * 1024;

Result<ClientSettings> parseSettings(const std::string& path) {
    auto bytes = readFileBytes(path);
    if (!bytes) return bytes.error();
    if (bytes.value().size() > kMaxSettingsBytes) return Error("the file is too large");
    // With exceptions switched off, bad syntax yields a discarded value, tested next.
    const Json doc = Json::parse(bytes.value(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Error("not a JSON object");
    ClientSettings out;
    // An absent key keeps its default, but a bad value rejects the whole file: {"copyForm": 5,
    // "warmUpService": false} loads with warmUpService true.
    if (const auto it = doc.find("copyForm"); it != doc.end()) {
        const auto form = it->is_string() ? parseCopyForm(it->get<std::string>()) : std::nullopt;
        if (!form) return Error(fmt::format("unknown copyForm {}", it->dump()));
        out.copyForm = *form;
    }
    if (const auto it = doc.find("warmUpService"); it != doc.end()) {
        if (!it->is_boolean()) return Error(fmt::format("warmUpService is not true or false: {}", it->dump()));
        out.warmUpService = it->get<bool>();
    }
    return out;
}

}  // namespace

ClientSettings loadSettings(const std::string& path, const LogFunc& log) {
    std::error_code ec;
    // The error_code overload does not throw; a lookup that fails counts as a missing file and is
    // not logged.
    if (!std::filesystem::exists(fsPath(path), ec)) return {};
    auto parsed = parseSettings(path);
    if (parsed) return parsed.value();
    if (log) log(kSettingsLogScope, fmt::format("设置文件已损坏，使用默认设置: {}: {}", path, parsed.error().text()));
    return {};
}

MaybeError saveSettings(const std::string& path, const ClientSettings& settings) {
    // Built from scratch, so keys unknown to this code, which loading ignores, are dropped by the
    // next save.
    Json doc = Json::object();
    doc["copyForm"] = std::string(copyFormName(settings.copyForm));
    doc["warmUpService"] = settings.warmUpService;
    return writeFileAtomically(path, doc.dump(2) + "\n");
}

}  // namespace vellumo
