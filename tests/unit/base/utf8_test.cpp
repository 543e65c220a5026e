/*
 * Runs a table of byte strings through toValidUtf8: valid text must come back unchanged, and bytes
 * that form no valid character must become U+FFFD.
 */
#include <gtest/gtest.h>

#include "base/utf8.h"

namespace vellumo {
namespace {

TEST(Utf8Test, InvalidBytesBecomeReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Replacement is per byte: ED A0 80 gives three U+FFFD, not one for the sequence.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"公式 ∑ 😀", "公式 ∑ 😀"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xC3", fffd},                              // truncated sequence
        {"\xC0\xAF", fffd + fffd},                   // overlong "/"
        {"\xED\xA0\x80", fffd + fffd + fffd},        // surrogate half
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
        {"\xE4\xB8", fffd + fffd},                   // cut-off Chinese character
    };
    for (const auto& c : cases) EXPECT_EQ(toValidUtf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vellumo
