#include <gtest/gtest.h>

#include "p2t/pix2text_runner.h"
#include "p2t/result_text.h"

namespace vellumo {
namespace {

struct TextCase {
    const char* answer;
    const char* expected;
};

TEST(ExtractText, FindsTheRecognisedTextWhereverTheServicePutsIt) {
    const TextCase cases[] = {
        // results as an array of objects: their texts joined in order
        {R"({"results": [{"text": "a"}, {"text": "b"}, {"text": "c"}]})", "a\nb\nc"},
        // results wins over text when it has any, text is the fallback
        {R"({"text": "t", "results": "r"})", "r"},
        {R"({"text": "t", "results": []})", "t"},
        {R"({"text": "t", "results": [{"text": ""}, 3, null]})", "t"},
        // the search order of the members, not the order in the answer
        {R"({"value": "v", "data": "d", "markdown": "m", "result": "x"})", "x"},
        {R"({"value": "v", "data": "d"})", "d"},
        {R"({"data": {"markdown": "deep"}})", "deep"},
        // members outside the list are never looked at
        {R"({"message": "hi", "value": "v"})", "v"},
        // arrays skip elements without text and put no newline at the end
        {R"([{"text": "a"}, {"other": "x"}, "b", ""])", "a\nb"},
        {R"("just a string")", "just a string"},
        // nothing found: the whole answer
        {R"({"results": ""})", R"({"results": ""})"},
        {R"({"results": 42})", R"({"results": 42})"},
        {R"({"message": "no text here"})", R"({"message": "no text here"})"},
        {"[]", "[]"},
        {"true", "true"},
        // not JSON: the answer itself
        {"plain $x^2$ text", "plain $x^2$ text"},
        {"", ""},
        {R"({"results": "unterminated)", R"({"results": "unterminated)"},
    };
    for (const auto& c : cases) EXPECT_EQ(extractText(c.answer), c.expected) << c.answer;
}

TEST(ExtractText, NestingBeyondAnyRealAnswerIsNoTextAndNoCrash) {
    const auto nested = [](int depth) { return std::string(depth, '[') + R"("x")" + std::string(depth, ']'); };
    EXPECT_EQ(extractText(nested(64)), "x");
    EXPECT_EQ(extractText(nested(65)), nested(65));
    const std::string deep = nested(200000);  // once ran the search out of stack
    EXPECT_EQ(extractText(deep), deep);
}

TEST(ExtractText, UndecodableBytesDoNotHideTheText) {
    EXPECT_EQ(extractText("{\"text\": \"a\xff\"}"), "a\xEF\xBF\xBD");
}

TEST(CleanPix2TextLatex, ReplacesInOnePassFromLeftToRight) {
    const TextCase cases[] = {
        {R"(\mathbfit{x})", R"(\mathbf{x})"},
        {R"(a \textle b)", R"(a \le b)"},
        {R"(\mathtm{code})", R"(\mathtt{code})"},
        {R"(\boldmath\normalfont\scriptsize\tiny x)", " x"},
        // plain prefixes: they also take the start of a longer command name
        {R"(\tinyfoo)", "foo"},
        {R"(\textless)", R"(\less)"},
        // the replacement is not examined again
        {R"(\\tiny)", R"(\)"},
        {R"(\mathbfitit)", R"(\mathbfit)"},
        {R"(\textle\textle)", R"(\le\le)"},
        // nothing else changes
        {R"(\mathbf{x} \le \tin)", R"(\mathbf{x} \le \tin)"},
        {"", ""},
        {"中文 $\\tiny x$", "中文 $ x$"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPix2TextLatex(c.answer), c.expected) << c.answer;
}

TEST(CleanOCRText, TrimsUnicodeWhiteSpaceAfterTidying) {
    EXPECT_EQ(cleanOCRText(" \n\\boldmath \\normalfont\t\\scriptsize \\tiny\r\n "), "");
    EXPECT_EQ(cleanOCRText("\u3000 $x$\u00a0\n"), "$x$");
    EXPECT_EQ(cleanOCRText("\n\\tiny a b \\textle c\n"), "a b \\le c");
}

TEST(NormalizeLanguages, KeepsOnlyTheThreeKnownLists) {
    const TextCase cases[] = {
        {"en", "en"},
        {" en\t", "en"},
        {"ch_sim", "ch_sim"},
        {"en,ch_sim", "en,ch_sim"},
        {"EN", "en,ch_sim"},
        {"ch_sim,en", "en,ch_sim"},
        {"en, ch_sim", "en,ch_sim"},
        {"", "en,ch_sim"},
        {"   ", "en,ch_sim"},
        {"fr", "en,ch_sim"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeLanguages(c.answer), c.expected) << c.answer;
}

TEST(PdfOutputName, DropsOnlyTheLastExtension) {
    const TextCase cases[] = {
        {"/docs/paper.pdf", "paper"},
        {"/docs/paper.v2.final.pdf", "paper.v2.final"},
        {"/docs/README", "README"},
        {"/docs.d/README", "README"},
        {"/docs/论文.PDF", "论文"},
        {"/docs/archive.tar.gz", "archive.tar"},
        // Names that are no plain folder name on one of the systems get a safe one.
        {"/docs/...pdf", "__"},
        {"/docs/..pdf", "_"},
        {"/docs/.pdf", "_"},
        {"/docs/. . .pdf", "____"},
        {"/docs/notes..pdf", "notes_"},
        {"/docs/draft .pdf", "draft_"},
        {"/docs/a:b|c?.pdf", "a_b_c_"},
        {"/docs/tab\there.pdf", "tab_here"},
        {"/docs/con.pdf", "_con"},
        {"/docs/LPT1.x.pdf", "_LPT1.x"},
        {"/docs/COM0.pdf", "COM0"},
        {"/docs/console.pdf", "console"},
        {"/docs/.hidden.pdf", ".hidden"},
    };
    for (const auto& c : cases) EXPECT_EQ(pdfOutputName(c.answer), c.expected) << c.answer;
}

}  // namespace
}  // namespace vellumo
