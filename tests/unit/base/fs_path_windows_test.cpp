// UTF-8 paths reach the file system through fsPath. The narrow forms take the bytes in the ANSI
// code page instead: std::ifstream(std::string("...\\中文\\file")) fails to open under Wine (and on
// a Windows whose code page is not UTF-8), while the same text through fsPath opens.
#include "base/fs_path.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "oshelpers/wide_windows.h"
#include "support/test_env.h"

namespace vellumo {
namespace {

namespace fs = std::filesystem;

TEST(FsPathWindows, Utf8PathWithChineseLettersOpensBothWays) {
    testing::TempDir tmp;
    const std::string dir = utf8Path(tmp.path()) + "\\中文 目录";
    const std::string file = dir + "\\文件 ’x.bin";
    const std::string bytes("\x00\x01\xFF binary \r\n", 13);

    // Written through the wide API alone, then read through fsPath.
    ASSERT_TRUE(CreateDirectoryW(toWide(dir).c_str(), nullptr));
    {
        OwnedHandle h(CreateFileW(toWide(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        ASSERT_TRUE(h) << systemErrorText(GetLastError());
        DWORD done = 0;
        ASSERT_TRUE(WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr));
    }
    std::ifstream in(fsPath(file), std::ios::binary);
    ASSERT_TRUE(in.is_open());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), bytes);

    // Written through fsPath, found by the wide API under the same name.
    const std::string other = dir + "\\另一个.txt";
    std::ofstream(fsPath(other), std::ios::binary) << "写入";
    EXPECT_NE(GetFileAttributesW(toWide(other).c_str()), INVALID_FILE_ATTRIBUTES);

    EXPECT_EQ(utf8Path(fsPath(file)), file) << "the round trip keeps the text";
    EXPECT_EQ(utf8Path(fsPath(file).filename()), "文件 ’x.bin");
}

}  // namespace
}  // namespace vellumo
