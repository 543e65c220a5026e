#pragma once
// The user's few choices, kept across restarts in settings.json in the app-data folder.

#include <string>

#include "app/copy_form.h"
#include "base/error.h"
#include "base/log_func.h"

namespace vellumo {

struct ClientSettings {
    CopyForm copyForm = CopyForm::AsRecognised;
    // "启动时预热识别服务": the service starts in the background after launch when the runtime and
    // the models are ready.
    bool warmUpService = true;
};

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kSettingsLogScope = "设置";

// The settings in the file. A missing file means the defaults; a damaged one (unreadable, not a
// JSON object, a value of the wrong kind) also means the defaults, told once through `log`.
ClientSettings loadSettings(const std::string& path, const LogFunc& log);

// Writes the whole file atomically: a crash leaves the old settings or the new ones.
MaybeError saveSettings(const std::string& path, const ClientSettings& settings);

}  // namespace vellumo
