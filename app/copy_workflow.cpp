// The copy form the user chose and the copies made on request: text in that form, and a formula
// as MathML for word processors.

#include <fmt/format.h>

#include "app/client_service.h"
#include "base/fs_path.h"
#include "oshelpers/app_paths.h"

namespace vellumo {

namespace {
constexpr std::string_view kScope = "复制";
// A formula's MathML is some kilobytes (a long aligned block some hundred); more is not one.
constexpr std::size_t kMaxMathMLBytes = 1024 * 1024;

std::string settingsFile() { return utf8Path(fsPath(appDataDir()) / fsPath(kSettingsFileName)); }
}  // namespace

ClientSettings ClientService::settings() {
    {
        std::lock_guard lock(settingsMu_);
        if (settings_) return *settings_;
    }
    // Read without the lock: the log line of a damaged file takes the log's lock.
    const ClientSettings loaded = loadSettings(settingsFile(), logFunc());
    std::lock_guard lock(settingsMu_);
    if (!settings_) settings_ = loaded;
    return *settings_;
}

MaybeError ClientService::changeSettings(const std::function<void(ClientSettings&)>& change) {
    std::lock_guard changing(settingsChangeMu_);
    ClientSettings next = settings();  // a first choice keeps whatever else the file holds
    change(next);
    // Taken only once kept: a choice that could not be saved would be lost at the next start,
    // and the page shows the earlier one again.
    if (auto err = saveSettings(settingsFile(), next)) {
        addLog(kSettingsLogScope, "保存设置失败: " + err->text());
        return err;
    }
    std::lock_guard lock(settingsMu_);
    settings_ = next;
    return {};
}

CopyForm ClientService::copyForm() { return settings().copyForm; }

std::string ClientService::GetCopyForm() { return std::string(copyFormName(copyForm())); }

MaybeError ClientService::SetCopyForm(const std::string& name) {
    const auto form = parseCopyForm(name);
    if (!form) return Error(fmt::format("unknown copy form \"{}\"", name));
    return changeSettings([&](ClientSettings& s) { s.copyForm = *form; });
}

bool ClientService::GetServiceWarmUp() { return settings().warmUpService; }

MaybeError ClientService::SetServiceWarmUp(bool on) {
    return changeSettings([&](ClientSettings& s) { s.warmUpService = on; });
}

Result<std::string> ClientService::CopyText(const std::string& text) {
    if (!shell_) return Error("no desktop shell");
    std::string copied = textForCopy(text, copyForm());
    if (auto err = shell_->writeClipboardText(copied)) return Error::wrap(*err, "写入剪贴板失败: " + err->text());
    return copied;
}

MaybeError ClientService::CopyMathML(const std::string& latex, const std::string& mathml) {
    if (!shell_) return Error("no desktop shell");
    if (mathml.size() > kMaxMathMLBytes) return Error("MathML too large");
    if (mathml.rfind("<math", 0) != 0) return Error("not a MathML element");
    if (auto err = shell_->writeClipboardMathML(mathml, latex)) {
        addLog(kScope, "写入剪贴板失败: " + err->text());
        return Error::wrap(*err, "写入剪贴板失败: " + err->text());
    }
    return {};
}

}  // namespace vellumo
