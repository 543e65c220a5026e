// pip's and Python's error texts decide what gets installed: whatever they hold, the names read
// from them must be usable as pip requirements.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "pyruntime/dependency_repair.h"

namespace {

bool requirementChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vellumo;
    const std::string_view text = vellumo::fuzz::asView(data, size);

    const std::string module = missingModuleFromText(text);
    FUZZ_CHECK(module.find_first_of(".'\"") == std::string::npos, text, module);
    FUZZ_CHECK(module.empty() || text.find(module) != std::string_view::npos, text, module);

    const std::vector<std::string> packages = missingPackagesFromPipCheck(text);
    FUZZ_CHECK(std::is_sorted(packages.begin(), packages.end()), text, "");
    FUZZ_CHECK(std::adjacent_find(packages.begin(), packages.end()) == packages.end(), text, "");
    for (const std::string& p : packages) {
        FUZZ_CHECK(!p.empty(), text, p);
        FUZZ_CHECK(std::all_of(p.begin(), p.end(), requirementChar), text, p);
    }
    return 0;
}
