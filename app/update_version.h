#pragma once
// The update site's version file, read as the version it names.

#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace vellumo {

// Without one leading UTF-8 byte order mark (editors on Windows write one) and without Unicode
// white space at either end.
inline std::string cleanVersion(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return std::string(trimUnicodeSpace(text));
}

}  // namespace vellumo

namespace vellumo {

// Compares two versions made of dotted decimal parts ("0.2.10" is newer than "0.2.9"; a missing
// part counts as 0, so "0.3" equals "0.3.0"): negative, zero or positive like strcmp. Anything
// else ("v0.2.4", "0.2.4-beta", "", "0..1", a part past 9 digits) is no version: nullopt.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace vellumo
