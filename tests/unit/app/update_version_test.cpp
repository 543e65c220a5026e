#include "app/update_version.h"

#include <gtest/gtest.h>

namespace vellumo {
namespace {

TEST(CleanVersion, DropsOneByteOrderMarkAndSurroundingWhiteSpace) {
    const struct {
        std::string file;
        std::string version;
    } cases[] = {
        {"0.2.4", "0.2.4"},
        {"0.2.4\r\n", "0.2.4"},
        {"\xEF\xBB\xBF" "0.2.4\n", "0.2.4"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" "0.2.4", "\xEF\xBB\xBF" "0.2.4"},  // one mark only
        {" \xEF\xBB\xBF" "0.2.4", "\xEF\xBB\xBF" "0.2.4"},             // only at the very start
        {"\xE3\x80\x80" "0.2.4\xC2\xA0\t", "0.2.4"},                   // ideographic and no-break spaces
        {"0.2 .4", "0.2 .4"},
        {"\xEF\xBB\xBF \n", ""},
        {"", ""},
        {"0.2.4\xE4\xB8", "0.2.4\xE4\xB8"},  // cut inside a character by the 256-byte cap: kept as is
    };
    for (const auto& c : cases) EXPECT_EQ(cleanVersion(c.file), c.version) << c.file;
}

}  // namespace
}  // namespace vellumo
