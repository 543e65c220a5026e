/*
 * Checks how arguments are quoted and joined into one Windows command line. Fixed tables pin the
 * exact text; then random arguments are joined by windowsCommandLine, split again by
 * splitLikeCRuntime and must come back unchanged.
 */
#include "oshelpers/windows_command_line.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vellumo {
namespace {

// A space or tab calls for surrounding quotes, a line feed does not. Backslashes are doubled only
// in front of a quote: two before an inner quote become 2 * 2 + 1 = 5, the last one escaping it.
// Two at the end become four if a closing quote follows, and stay as they are if the piece is not
// quoted.
TEST(WindowsQuoteArg, FollowsTheCRuntimeConvention) {
    struct Case {
        std::string piece;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"plain", "plain"},
        {R"(C:\dir\file.txt)", R"(C:\dir\file.txt)"},
        {"with space", R"("with space")"},
        {"tab\there", "\"tab\there\""},
        {R"(a"b)", R"(a\"b)"},
        {R"(")", R"(\")"},
        {R"(a\"b)", R"(a\\\"b)"},
        {R"(a\\"b)", R"(a\\\\\"b)"},
        {R"(trailing\)", R"(trailing\)"},
        {R"(C:\Program Files\x\)", R"("C:\Program Files\x\\")"},
        {R"(two at end \\)", R"("two at end \\\\")"},
        {R"(say "hi" now)", R"("say \"hi\" now")"},
        {"%PATH% ^& |", R"("%PATH% ^& |")"},
        {"中文😀", "中文😀"},
        {"中文 😀", "\"中文 😀\""},
        {"line\nfeed", "line\nfeed"},
    };
    for (const auto& c : cases) EXPECT_EQ(windowsQuoteArg(c.piece), c.quoted) << "piece: " << c.piece;
}

// The empty argument has to appear as "", or the program would receive three arguments and not
// four.
TEST(WindowsCommandLine, JoinsQuotedPiecesWithSingleSpaces) {
    EXPECT_EQ(windowsCommandLine(R"(C:\Program Files\Py\python.exe)", {"-m", "pip", "", "a b"}),
              R"("C:\Program Files\Py\python.exe" -m pip "" "a b")");
    EXPECT_EQ(windowsCommandLine("cmd", {}), "cmd");
}

// The C runtime's splitting of everything after the program name (the rules CommandLineToArgvW and
// the MSVC / MinGW start-up code share for these inputs).
std::vector<std::string> splitLikeCRuntime(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) break;
        std::string arg;
        bool quoted = false;
        // Blanks end an argument only outside quotes. A bare "" runs through here without adding a
        // character and is still pushed as an empty argument.
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
            if (i < line.size() && line[i] == '"') {
                // Each pair before a quote stands for one backslash, and an odd one left over
                // makes the quote literal. Five give two backslashes and a quote character; four
                // give two and open or close the quoting.
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2) {
                    arg += '"';
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(backslashes, '\\');
                // The blank test is repeated because the backslashes skipped above may have led up
                // to an unquoted blank, which ends the argument and must not be added to it.
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        out.push_back(arg);
    }
    return out;
}

TEST(WindowsCommandLine, RandomArgumentsSurviveTheCRuntimeSplit) {
    const std::vector<std::string> alphabet = {"a", " ", "\t", "\"", "\\", "中", "😀"};
    // The fixed seed, with plain remainders in place of library distributions, gives the same
    // arguments on every run, so a failure can be repeated.
    std::mt19937 rng(20261215);
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> args(rng() % 4 + 1);
        for (auto& a : args) {
            // From 0 to 6 pieces, so empty arguments turn up often.
            const std::size_t len = rng() % 7;
            for (std::size_t k = 0; k < len; ++k) a += alphabet[rng() % alphabet.size()];
        }
        const std::string line = windowsCommandLine("prog", args);
        ASSERT_EQ(line.rfind("prog ", 0), 0u);
        // The program name is cut off first, as the splitter covers only what follows it; "prog "
        // is five characters.
        ASSERT_EQ(splitLikeCRuntime(line.substr(5)), args) << "line: " << line;
    }
}

}  // namespace
}  // namespace vellumo
