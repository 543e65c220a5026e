// The update site's version file is outside bytes: cleaning it takes one byte order mark and the
// Unicode white space at both ends, and nothing else.
#include <utf8proc.h>

#include <cstdint>
#include <string>

#include "app/update_version.h"
#include "fuzz_check.h"

namespace {

using vellumo::fuzz::wellFormedAt;

bool whiteSpaceReference(char32_t cp) {
    // These controls are not in the separator categories tested below, so they have to be listed.
    if (cp == 0x09 || cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D || cp == 0x85) return true;
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

std::string cleanReference(std::string_view s) {
    // Only one mark goes. A second one is a format character, not white space, so it stays and
    // counts as content.
    if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") s = s.substr(3);
    std::size_t begin = 0, end = 0;
    bool seen = false;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = wellFormedAt(s, i);
        // A malformed byte is stepped over alone and counts as content, so trimming stops at it.
        const std::size_t step = n ? n : 1;
        if (!(n && whiteSpaceReference(vellumo::fuzz::codePointAt(s, i, n)))) {
            if (!seen) begin = i;
            seen = true;
            // Moves past each piece of content, so white space inside is kept and only the
            // trailing run is left out: " 1 2 " gives begin 1 and end 4, hence "1 2".
            end = i + step;
        }
        i += step;
    }
    return seen ? std::string(s.substr(begin, end - begin)) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = vellumo::fuzz::asView(data, size);
    const std::string version = vellumo::cleanVersion(text);
    FUZZ_CHECK(version == cleanReference(text), text, version);
    return 0;
}
