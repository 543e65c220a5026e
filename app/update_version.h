#pragma once
// The update site's version file, read as the version it names.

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
