#include "pyruntime/dependency_repair.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/strings.h"

namespace vellumo {

namespace {

// Modules whose distribution is named differently; keys in their exact case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kModulePackages{{
    {"bs4", "beautifulsoup4"},
    {"cv2", "opencv-python"},
    {"fitz", "PyMuPDF"},
    {"multipart", "python-multipart"},
    {"PIL", "pillow"},
    {"sklearn", "scikit-learn"},
    {"yaml", "PyYAML"},
}};

// The part of Pix2Text's dependency tree whose missing requirements get repaired (lower case).
constexpr std::array<std::string_view, 12> kWatchedPackages{
    "cnocr", "cnstd", "doclayout-yolo", "fastapi", "optimum", "pix2text",
    "pymupdf", "starlette", "torch", "torchvision", "transformers", "uvicorn",
};

std::string_view beforeFirstDot(std::string_view s) { return s.substr(0, s.find('.')); }

}  // namespace

std::string packageNameForModule(std::string_view module) {
    const std::string_view part = beforeFirstDot(trimSpace(module));
    for (auto [mod, pkg] : kModulePackages)
        if (mod == part) return std::string(pkg);
    const std::string low = asciiLower(part);
    for (auto [mod, pkg] : kModulePackages)
        if (mod == low) return std::string(pkg);
    return std::string(part);
}

std::string missingModuleFromText(std::string_view text) {
    // The order of the patterns decides, not where in the text they match. Names are ASCII: without
    // (?-i) case folding would let the Kelvin sign match "k" and the long s match "s".
    static const RE2 patterns[] = {
        RE2(R"re(No module named ['"]([^'"]+)['"])re"),
        RE2(R"re((?i)pip install\s+((?-i:[A-Za-z0-9_.-])+))re"),
        RE2(R"re((?i)requires ['"]((?-i:[A-Za-z0-9_.-])+)['"] to be installed)re"),
    };
    for (const RE2& re : patterns) {
        std::string name;
        if (RE2::PartialMatch(text, re, &name)) {
            // A name taken from a tool's output goes onto pip's command line: one that starts with
            // "-" would be read as an option ("--index-url=..."), so it names nothing.
            if (name.starts_with('-')) return {};
            return std::string(beforeFirstDot(name));
        }
    }
    return {};
}

std::vector<std::string> missingPackagesFromPipCheck(std::string_view output) {
    static const RE2 line(
        R"re((?im)^((?-i:[A-Za-z0-9_.-])+)\s+[^\r\n]*?\srequires\s+((?-i:[A-Za-z0-9_.-])+),\s+which is not installed\.)re");
    std::set<std::string> found;  // ordered by bytes, no duplicates
    // Matching on the whole text from a moving start keeps ^ at real line starts.
    const re2::StringPiece whole(output.data(), output.size());
    re2::StringPiece m[3];
    size_t pos = 0;
    while (pos < whole.size() && line.Match(whole, pos, whole.size(), RE2::UNANCHORED, m, 3)) {
        pos = static_cast<size_t>(m[0].data() - whole.data()) + std::max<size_t>(m[0].size(), 1);
        const std::string watched = asciiLower(std::string_view(m[1].data(), m[1].size()));
        if (std::find(kWatchedPackages.begin(), kWatchedPackages.end(), watched) == kWatchedPackages.end()) continue;
        // A name that starts with a dot leaves nothing to install; pip would refuse an empty one.
        std::string package = packageNameForModule(std::string_view(m[2].data(), m[2].size()));
        // pip would read a name that starts with "-" as an option.
        if (!package.empty() && !package.starts_with('-')) found.insert(std::move(package));
    }
    return {found.begin(), found.end()};
}

}  // namespace vellumo
