#include "pyruntime/model_homes.h"

#include <system_error>

#include <fmt/format.h>

#include "base/file_text.h"
#include "base/fs_path.h"
#include "oshelpers/app_paths.h"

namespace vellumo {

namespace fs = std::filesystem;

ModelHomes modelHomes() {
    const auto root = fsPath(appDataDir()) / "models";
    return {utf8Path(root / "pix2text"), utf8Path(root / "cnocr"), utf8Path(root / "cnstd")};
}

std::string toolkitSettingsDir() { return utf8Path(fsPath(appDataDir()) / "toolkit-settings"); }

MaybeError writeQuietToolkitSettings(const std::string& dir) {
    // The layout's YOLO package reads YAML in the folder itself; the formula detector's reads JSON,
    // in the folder (older releases) or in its "Ultralytics" subfolder (newer ones). Each keeps its
    // other defaults around a file naming one setting; the JSON reader rewrites its file whole.
    struct SettingsFile {
        std::string_view name, says, content;
    };
    static constexpr SettingsFile kFiles[] = {
        {"settings.yaml", "\nsync: false\n", "sync: false\n"},
        {"settings.json", "\"sync\": false", "{\"sync\": false}\n"},
        {"Ultralytics/settings.json", "\"sync\": false", "{\"sync\": false}\n"},
    };
    for (const SettingsFile& f : kFiles) {
        const fs::path file = fsPath(dir) / fsPath(f.name);
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (ec) return Error(fmt::format("cannot create {}: {}", utf8Path(file.parent_path()), ec.message()));
        const std::string path = utf8Path(file);
        const auto current = readFileBytes(path);
        if (current.ok() && ("\n" + current.value()).find(f.says) != std::string::npos) continue;
        if (auto err = writeFileAtomically(path, f.content)) return err;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> pix2textEnv() {
    const ModelHomes homes = modelHomes();
    const std::string settings = toolkitSettingsDir();
    // Best effort: without the files the YOLO packages still see YOLO_OFFLINE, which keeps their
    // usage reports off as well, and the process itself must not fail for it.
    (void)writeQuietToolkitSettings(settings);
    return {{"PIX2TEXT_HOME", homes.pix2text},
            {"CNOCR_HOME", homes.cnocr},
            {"CNSTD_HOME", homes.cnstd},
            {"HF_HUB_DISABLE_XET", "1"},
            {"HF_HUB_DISABLE_TELEMETRY", "1"},
            {"YOLO_AUTOINSTALL", "false"},
            {"YOLO_OFFLINE", "true"},
            {"YOLO_CONFIG_DIR", settings}};
}

std::string modelProblemFromText(std::string_view text) {
    // The toolkit's (and its OCR packages') warnings once every source of a model has failed.
    static constexpr std::string_view kGaveUp[] = {
        "Model download did not create files in",
        "Model file not found after download",
        "Model directory is empty after download",
        "Download failed or missing model file",
    };
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        for (std::string_view phrase : kGaveUp) {
            if (line.find(phrase) != std::string_view::npos) return std::string(line);
        }
        start = end + 1;
    }
    return {};
}

}  // namespace vellumo
