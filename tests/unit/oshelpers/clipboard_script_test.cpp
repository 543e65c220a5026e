// The PowerShell texts of the Windows clipboard: pure, so they are checked on every platform.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "oshelpers/clipboard.h"

namespace vellumo {
namespace {

// The save script line by line; joined with line feeds, one before and one after.
constexpr const char* kSaveLines[] = {
    "$ErrorActionPreference = 'Stop'",
    "Add-Type -AssemblyName System.Windows.Forms",
    "Add-Type -AssemblyName System.Drawing",
    "if (-not [Windows.Forms.Clipboard]::ContainsImage()) {",
    "  throw 'Clipboard does not contain an image.'",
    "}",
    "$img = [Windows.Forms.Clipboard]::GetImage()",
    "$img.Save('%s', [Drawing.Imaging.ImageFormat]::Png)",
    "$img.Dispose()",
};

std::string expectedScript(const std::string& quotedPath) {
    std::string s = "\n";
    for (std::string_view line : kSaveLines) {
        std::string l(line);
        if (const auto at = l.find("%s"); at != std::string::npos) l.replace(at, 2, quotedPath);
        s += l + "\n";
    }
    return s;
}

bool isPowershellQuote(int32_t cp) { return cp == '\'' || (cp >= 0x2018 && cp <= 0x201B); }

// Reads a single-quoted PowerShell string starting just after its opening quote, as PowerShell's
// tokenizer does: any of the five quote characters ends it, two in a row stand for the second.
// Returns the string's value and moves `pos` past the closing quote.
std::string readSingleQuoted(std::string_view s, std::size_t& pos) {
    std::string value;
    while (pos < s.size()) {
        std::size_t at = pos;
        const int32_t cp = decodeUtf8(s, pos);
        if (isPowershellQuote(cp)) {
            std::size_t next = pos;
            if (next < s.size() && isPowershellQuote(decodeUtf8(s, next))) {
                value.append(s.substr(pos, next - pos));
                pos = next;
                continue;
            }
            return value;
        }
        value.append(s.substr(at, pos - at));
    }
    ADD_FAILURE() << "the string is never closed";
    return value;
}

TEST(ClipboardScript, TemplateIs331BytesWithThePlaceholder) {
    const std::string script = clipboardSaveScript("%s");
    EXPECT_EQ(script.size(), 331u);
    EXPECT_EQ(script, expectedScript("%s"));
    EXPECT_EQ(script.front(), '\n');
    EXPECT_EQ(script.find('\r'), std::string::npos) << "line feeds only";
    EXPECT_EQ(script.find('"'), std::string::npos) << "nothing for the command line's quoting to mangle";
}

TEST(ClipboardScript, TestScriptIsTheOneLiner) {
    EXPECT_EQ(kClipboardTestScript,
              "Add-Type -AssemblyName System.Windows.Forms; if ([Windows.Forms.Clipboard]::ContainsImage()) { 'true' } "
              "else { 'false' }");
    EXPECT_EQ(kNoImageMessage, "Clipboard does not contain an image.");
}

struct QuoteCase {
    const char* name;
    std::string path;
    std::string quoted;
};

class PowershellQuoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(PowershellQuoting, DoublesEveryQuoteCharacterAndNothingElse) {
    const QuoteCase& c = GetParam();
    EXPECT_EQ(powershellSingleQuoted(c.path), c.quoted);
    const std::string script = clipboardSaveScript(c.path);
    EXPECT_EQ(script, expectedScript(c.quoted));
}

TEST_P(PowershellQuoting, ScriptReadsBackThePathAndContinuesAsWritten) {
    const std::string path = GetParam().path;
    const std::string script = clipboardSaveScript(path);
    const std::string open = "$img.Save('";
    std::size_t pos = script.find(open);
    ASSERT_NE(pos, std::string::npos);
    pos += open.size();
    EXPECT_EQ(readSingleQuoted(script, pos), path);
    EXPECT_EQ(script.substr(pos), ", [Drawing.Imaging.ImageFormat]::Png)\n$img.Dispose()\n")
        << "the string must end exactly where the template closes it";
}

const QuoteCase kQuoteCases[] = {
    {"Plain", R"(C:\Users\li\AppData\Local\VellumoClient\clipboard\clipboard_1.png)",
     R"(C:\Users\li\AppData\Local\VellumoClient\clipboard\clipboard_1.png)"},
    {"Apostrophe", R"(C:\Users\O'Brien\x.png)", R"(C:\Users\O''Brien\x.png)"},
    {"RightSingleQuotationMark", "C:\\Users\\O\u2019Brien\\x.png", "C:\\Users\\O\u2019\u2019Brien\\x.png"},
    {"LeftSingleQuotationMark", "C:\\\u2018a\\x.png", "C:\\\u2018\u2018a\\x.png"},
    {"LowNineQuotationMark", "C:\\\u201Aa\\x.png", "C:\\\u201A\u201Aa\\x.png"},
    {"HighReversedNineQuotationMark", "C:\\\u201Ba\\x.png", "C:\\\u201B\u201Ba\\x.png"},
    {"QuotesInARow", "''\u2019'", "''''\u2019\u2019''"},
    {"ChineseSpacesAndQuotes", "C:\\Users\\李 小\u2019s \u2018文件\u2019 'x'\\剪贴板 图.png",
     "C:\\Users\\李 小\u2019\u2019s \u2018\u2018文件\u2019\u2019 ''x''\\剪贴板 图.png"},
    // A path that tries to close the string and run a command of its own.
    {"InjectionAttempt", "C:\\x\u2019); Remove-Item C:\\ -Recurse; (\u2019",
     "C:\\x\u2019\u2019); Remove-Item C:\\ -Recurse; (\u2019\u2019"},
    // Neighbours of the quote characters stay single: double quotation marks and U+2017.
    {"NeighboursUntouched", "\u201C\u201D\u201E\u2017\u201F\"", "\u201C\u201D\u201E\u2017\u201F\""},
    {"CutSequenceAtTheEnd", std::string("a\xE2\x80"), std::string("a\xE2\x80")},
    {"Empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Paths, PowershellQuoting, ::testing::ValuesIn(kQuoteCases),
                         [](const ::testing::TestParamInfo<QuoteCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellumo
