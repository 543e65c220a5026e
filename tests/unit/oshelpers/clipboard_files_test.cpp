// The folder of saved clipboard images and the exclusive creation of their files.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs_path.h"
#include "oshelpers/clipboard.h"
#include "support/test_env.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace vellumo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ScopedEnv;
using testing::TempDir;

#ifdef _WIN32
// Results are compared as whole strings, so the expected paths need the platform's own separator.
constexpr const char* kSep = "\\";
#else
constexpr const char* kSep = "/";
#endif

std::string slurp(const std::string& path) { return testing::readFile(fsPath(path)); }

TEST(ClipboardFiles, FolderInsideTheAppDataFolderCreatedWithParents) {
    TempDir tmp;
    // Chinese, a space, an apostrophe and U+2019 in one name show that the path passes through
    // folder creation unchanged.
    const std::string local = utf8Path(tmp.path()) + kSep + "本地 O'Brien\u2019s";
    // Set on every platform: the test expects the variable to decide the folder outside Windows as
    // well.
    ScopedEnv env("LOCALAPPDATA", local);
#ifndef _WIN32
    const mode_t old = ::umask(0);  // the folder's own mode, not the test runner's mask
#endif
    // Runs between the two umask changes. The mask belongs to the whole process, so it is put back
    // before the first ASSERT, which could return from the test early.
    auto dir = clipboardDir();
#ifndef _WIN32
    ::umask(old);
#endif
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    EXPECT_EQ(dir.value(), local + kSep + "VellumoClient" + kSep + "clipboard");
    EXPECT_TRUE(fs::is_directory(fsPath(dir.value())));
#ifndef _WIN32
    // The user's screenshots: private, like the client's other files.
    EXPECT_EQ(fs::status(fsPath(dir.value())).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
    auto again = clipboardDir();
    ASSERT_TRUE(again.ok()) << "an existing folder is fine: " << again.error().text();
    EXPECT_EQ(again.value(), dir.value());
}

TEST(ClipboardFiles, FolderThatCannotBeCreatedIsAnError) {
    TempDir tmp;
    // The app-data folder's parent is a file, so nothing can be made below it.
    const std::string file = utf8Path(tmp.write("a file", "x"));
    // With a plain file as LOCALAPPDATA, the first folder to be made below it already fails.
    ScopedEnv env("LOCALAPPDATA", file);
    auto dir = clipboardDir();
    ASSERT_FALSE(dir.ok());
    // The text gives the failed operation first and names the path, so a user can see which folder
    // is at fault.
    EXPECT_THAT(dir.error().text(), StartsWith("mkdir "));
    EXPECT_THAT(dir.error().text(), HasSubstr(file));
}

TEST(ClipboardFiles, NewFileIsEmptyAndNamedAfterTheNumber) {
    TempDir tmp;
    const std::string dir = utf8Path(tmp.path()) + kSep + "剪贴板 dir";
    // createClipboardFile does not make the folder itself; without this line it would fail as in
    // MissingFolderNamesThePath.
    fs::create_directory(fsPath(dir));
    // A 19-digit number, too large for 32 bits, must appear in the name in full.
    auto path = createClipboardFile(dir, 1700000000123456789LL);
    ASSERT_TRUE(path.ok()) << path.error().text();
    EXPECT_EQ(path.value(), dir + kSep + "clipboard_1700000000123456789.png");
    EXPECT_TRUE(fs::is_regular_file(fsPath(path.value())));
    EXPECT_EQ(slurp(path.value()), "");
#ifndef _WIN32
    // Mode 0600: read and write for the owner, nothing for others.
    EXPECT_EQ(fs::status(fsPath(path.value())).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

#ifndef _WIN32
// A folder an earlier release made readable by everyone is made private.
TEST(ClipboardFiles, AnExistingFolderIsMadePrivate) {
    TempDir tmp;
    ScopedEnv env("LOCALAPPDATA", tmp.path().string());
    const fs::path old = tmp.path() / "VellumoClient" / "clipboard";
    fs::create_directories(old);
    // Set explicitly, since the mode create_directories leaves depends on the umask. clipboardDir
    // must turn 0755 into 0700 on a folder it did not create.
    fs::permissions(old, static_cast<fs::perms>(0755));
    auto dir = clipboardDir();
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    EXPECT_EQ(fs::status(old).permissions() & fs::perms::all, fs::perms::owner_all);
}
#endif

TEST(ClipboardFiles, TakenNamesMoveOnWithoutTouchingThem) {
    TempDir tmp;
    const std::string dir = utf8Path(tmp.path());
    tmp.write("clipboard_41.png", "earlier image");
    tmp.write("clipboard_42.png", "same tick");
    // 41 and 42 exist, so the number is counted up twice and 43 is the first free name. The two
    // reads below show that neither earlier file was truncated.
    auto path = createClipboardFile(dir, 41);
    ASSERT_TRUE(path.ok()) << path.error().text();
    EXPECT_EQ(path.value(), dir + kSep + "clipboard_43.png");
    EXPECT_EQ(slurp(dir + kSep + "clipboard_41.png"), "earlier image");
    EXPECT_EQ(slurp(dir + kSep + "clipboard_42.png"), "same tick");

    auto next = createClipboardFile(dir, 41);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next.value(), dir + kSep + "clipboard_44.png") << "the file just made counts as taken too";
}

TEST(ClipboardFiles, GivesUpAfterAThousandTakenNames) {
    TempDir tmp;
    const std::string dir = utf8Path(tmp.path());
    // Takes 5000 to 5999, exactly the thousand names that one call tries.
    for (int i = 0; i < 1000; ++i) tmp.write("clipboard_" + std::to_string(5000 + i) + ".png", "");
    auto path = createClipboardFile(dir, 5000);
    ASSERT_FALSE(path.ok());
    // The error names the last file tried. 6000 would have been free, but it lies one past the
    // limit and must not be created.
    EXPECT_THAT(path.error().text(), HasSubstr("clipboard_5999.png"));
    EXPECT_FALSE(fs::exists(fsPath(dir + kSep + "clipboard_6000.png")));

    // Starting one higher, the thousandth and last try is 5001 + 999 = 6000, which is free: the
    // limit itself still succeeds.
    auto free = createClipboardFile(dir, 5001);
    ASSERT_TRUE(free.ok()) << free.error().text();
    EXPECT_EQ(free.value(), dir + kSep + "clipboard_6000.png");
}

TEST(ClipboardFiles, MissingFolderNamesThePath) {
    TempDir tmp;
    const std::string dir = utf8Path(tmp.path()) + kSep + "missing";
    auto path = createClipboardFile(dir, 7);
    ASSERT_FALSE(path.ok());
    // The number is still 7: a missing folder is reported at once and not mistaken for a taken
    // name, which would move on to 8.
    EXPECT_THAT(path.error().text(), StartsWith("open " + dir + kSep + "clipboard_7.png: "));
}

}  // namespace
}  // namespace vellumo
