#include "pyruntime/model_homes.h"

#include "base/fs_path.h"
#include "oshelpers/app_paths.h"

namespace vellumo {

ModelHomes modelHomes() {
    const auto root = fsPath(appDataDir()) / "models";
    return {utf8Path(root / "pix2text"), utf8Path(root / "cnocr"), utf8Path(root / "cnstd")};
}

std::vector<std::pair<std::string, std::string>> pix2textEnv() {
    const ModelHomes homes = modelHomes();
    return {{"PIX2TEXT_HOME", homes.pix2text},
            {"CNOCR_HOME", homes.cnocr},
            {"CNSTD_HOME", homes.cnstd},
            {"HF_HUB_DISABLE_XET", "1"}};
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
