// Page ranges as people type them, and the atomic file write the unfinished batch relies on.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file_text.h"
#include "p2t/pdf_input.h"
#include "unit/p2t/p2t_fixture.h"

namespace vellumo::testing {
namespace {

// Feeds typed page ranges to parsePageRange and compares the zero-based page lists or the exact
// error texts, then checks that writeFileAtomically replaces a file completely. People count pages
// from 1 and the toolkit from 0, so "1-3,5" becomes 0, 1, 2, 4. Blank input gives an empty list,
// not an error.
TEST(PageRange, PeoplesNumbersBecomeTheToolkitsSortedAndDistinct) {
    const struct {
        const char* text;
        int64_t count;
        std::vector<int64_t> pages;
    } cases[] = {
        {"", 5, {}},
        {"  ", 5, {}},
        {"1-3,5", 5, {0, 1, 2, 4}},
        {"5, 1-2", 5, {0, 1, 4}},
        {"2-3，3-4", 5, {1, 2, 3}},  // full-width comma, overlap counted once
        {"3", 0, {2}},               // count unknown: shape only
        {"1 - 2", 9, {0, 1}},
        {"4-4", 4, {3}},
    };
    for (const auto& c : cases) {
        auto pages = parsePageRange(c.text, c.count);
        ASSERT_TRUE(pages) << c.text << ": " << pages.error().text();
        EXPECT_EQ(pages.value(), c.pages) << c.text;
    }
}

// A count of 0 switches off the past-the-end check but not the upper limit: 999999999 is read as a
// number and refused as too large, while the eleven digits of 99999999999 are not recognised as a
// page at all. For a range beyond the end, the message names the offending page, so "1-9" of 5
// pages reports 9.
TEST(PageRange, MalformedOrPastTheEndIsRefusedWithAReason) {
    const struct {
        const char* text;
        int64_t count;
        const char* error;
    } cases[] = {
        {"6", 5, "页码 6 超出了文件的页数（共 5 页）"},
        {"1-9", 5, "页码 9 超出了文件的页数（共 5 页）"},
        {"3-1", 5, "页码范围 3-1 的起始页大于结束页"},
        {"0", 5, "页码范围无法识别：“0”（示例：1-3,5，页码从 1 开始）"},
        {"1,,2", 5, "页码范围无法识别：“1,,2”（示例：1-3,5，页码从 1 开始）"},
        {"1-", 5, "页码范围无法识别：“1-”（示例：1-3,5，页码从 1 开始）"},
        {"-2", 5, "页码范围无法识别：“-2”（示例：1-3,5，页码从 1 开始）"},
        {"1-2-3", 5, "页码范围无法识别：“1-2-3”（示例：1-3,5，页码从 1 开始）"},
        {"一", 5, "页码范围无法识别：“一”（示例：1-3,5，页码从 1 开始）"},
        {"1-999999999", 0, "页码 999999999 太大"},
        {"99999999999", 0, "页码范围无法识别：“99999999999”（示例：1-3,5，页码从 1 开始）"},
    };
    for (const auto& c : cases) {
        auto pages = parsePageRange(c.text, c.count);
        ASSERT_FALSE(pages) << c.text;
        EXPECT_EQ(pages.error().text(), c.error);
    }
}

// The returned value is true when there is an error, the reverse of parsePageRange's result. The
// second text is shorter on purpose: overwriting in place without truncating would leave "second
// longer content".
TEST(AtomicWrite, ReplacesTheWholeFileAndLeavesNoTemporary) {
    TempDir dir;
    const std::string path = (dir.path() / "state.json").string();
    ASSERT_FALSE(writeFileAtomically(path, "first, longer content"));
    ASSERT_FALSE(writeFileAtomically(path, "second"));
    EXPECT_EQ(readText(path), "second");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    // A folder where the file should be: the error is reported and the folder left alone.
    std::filesystem::create_directories(dir.path() / "taken");
    // An existing folder cannot be replaced by a file, so an error is expected here.
    EXPECT_TRUE(writeFileAtomically((dir.path() / "taken").string(), "x"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "taken"));
}

}  // namespace
}  // namespace vellumo::testing
