/*
 * Checks the quoted text that quoteCommand makes of a program and its arguments, with a table of
 * awkward inputs compared character by character.
 */
#include <gtest/gtest.h>

#include "oshelpers/command_runner.h"

namespace vellumo {
namespace {

TEST(QuoteCommandTest, EveryPieceIsQuotedWithEscapes) {
    const struct {
        std::string program;
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {R"(C:\Program Files\py.exe)", {"-m", R"(say "hi")"}, R"("C:\\Program Files\\py.exe" "-m" "say \"hi\"")"},
        {"p", {}, R"("p")"},
        {"p", {""}, R"("p" "")"},
        {"p", {"\a\b\f\n\r\t\v"}, R"("p" "\a\b\f\n\r\t\v")"},
        {"p", {std::string("\x01\x1f\x7f", 3)}, R"("p" "\x01\x1f\x7f")"},
        {"p", {std::string("nul\0end", 7)}, R"("p" "nul\x00end")"},
        {"p", {"bad\xFF\xC3"}, R"("p" "bad\xff\xc3")"},
        {"p", {"中文 ∑ é 😀"}, R"("p" "中文 ∑ é 😀")"},
        {"p", {"\u00a0nbsp\u2028ls\u200bzw"}, R"("p" "\u00a0nbsp\u2028ls\u200bzw")"},
        {"p", {"\U000E0001tag \U0010FFFF"}, R"("p" "\U000e0001tag \U0010ffff")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteCommand(c.program, c.args), c.expected) << c.expected;
}

}  // namespace
}  // namespace vellumo
