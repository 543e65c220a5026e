// The Windows clipboard functions against a stand-in powershell.exe on PATH (Wine's own is a stub
// that does nothing): the command it gets, the merged output, and the error shapes callers see.
#include "oshelpers/clipboard_windows.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs_path.h"
#include "oshelpers/clipboard.h"
#include "support/fake_powershell_windows.h"
#include "support/test_env.h"
#include "support/windows_test_programs.h"

namespace vellumo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// Turns two hex digits into one byte, so "2d53" gives "-S"; a single digit left at the end is
// ignored. Hex lets an argument containing line feeds, such as the script, stay on one line of the
// record.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Splits at line feeds and keeps empty lines in between, so an empty argument would still hold its
// place. A final line feed adds no extra entry: "a\nb\n" gives two lines. Without one, the last
// piece runs to the end of the text.
std::vector<std::string> recordLines(const fs::path& record) {
    std::vector<std::string> lines;
    const std::string text = testing::readFile(record);
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The fake's folder alone on PATH, a scratch app-data folder (with a quote character and Chinese
// in it, as a user name may have) and the fake's clipboard state.
struct FakeClipboard {
    // The local and record variables are built from tmp's path, which works only because tmp is
    // declared before them. The constructor sets everything up, so a FakeClipboard must exist
    // before the clipboard functions are called.
    explicit FakeClipboard(const std::string& state)
        : path("PATH", testing::besideTestProgram(testing::kFakePowershellFolder)),
          local("LOCALAPPDATA", vellumo::utf8Path(tmp.path()) + "\\用户 O\u2019Brien's"),
          mode(testing::kFakeClipboardVar, state),
          record(testing::kFakePowershellRecordVar, vellumo::utf8Path(tmp / "record.txt")) {}

    // Must spell the same folder name as the constructor, as the tests compare saved paths with
    // it.
    std::string clipboardFolder() const { return vellumo::utf8Path(tmp.path()) + "\\用户 O\u2019Brien's\\VellumoClient\\clipboard"; }
    // Throws if the clipboard folder does not exist, so call it only after a save has got far
    // enough to create it. The order of the names is unspecified; callers look only at how many
    // there are.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(fsPath(clipboardFolder()))) names.push_back(vellumo::utf8Path(e.path().filename()));
        return names;
    }

    // Keep tmp first: members are built in declaration order and destroyed in reverse, so the
    // folder outlives the variables that point into it.
    TempDir tmp;
    ScopedEnv path, local, mode, record;
};

// Runs `f` on a thread of its own and waits at most `bound` for it.
template <class F>
auto bounded(F f, std::chrono::seconds bound, const char* what) -> std::optional<decltype(f())> {
    // Shared with the thread, because after a timeout the detached thread may still be running
    // when this function has returned. For the same reason f is copied, and it must not refer to
    // the caller's locals. A std::async future would not do: its destructor waits for the task.
    auto done = std::make_shared<std::promise<decltype(f())>>();
    auto result = done->get_future();
    std::thread([done, f] { done->set_value(f()); }).detach();
    // The failure is recorded here; the empty result lets the caller stop with an ASSERT.
    if (result.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return within " << bound.count() << " s";
        return std::nullopt;
    }
    return result.get();
}

TEST(ClipboardWindows, PowershellGetsTheFlagsAndTheScriptAsOneArgument) {
    FakeClipboard fake("image");
    // Spaces, both kinds of quote and a Chinese character in one path test the quoting and the
    // command line together.
    const fs::path image = fake.tmp.path() / fsPath("a b O'x\u2019 图.png");
    const std::string script = clipboardSaveScript(vellumo::utf8Path(image));
    const PowershellRun run = powershellSTA(script);
    EXPECT_FALSE(run.error) << run.error->text() << "\n" << run.output;
    EXPECT_EQ(testing::readFile(image), testing::kFakePng) << "the fake read the path back from the script";
    const auto lines = recordLines(fake.tmp / "record.txt");
    // Six arguments and one line about stdin. More lines would mean that the script was split on
    // its way through the command line.
    ASSERT_EQ(lines.size(), 7u) << testing::readFile(fake.tmp / "record.txt");
    const std::vector<std::string> want = {"-NoProfile", "-STA", "-ExecutionPolicy", "Bypass", "-Command", script};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(fromHex(lines[i]), want[i]) << "argument " << i;
    EXPECT_EQ(lines[6], "stdin nul");
}

TEST(ClipboardWindows, OutputOfBothStreamsInTheOrderWritten) {
    FakeClipboard fake("none");
    const PowershellRun run = powershellSTA(clipboardSaveScript("C:\\x.png"));
    // The script throws when there is no image, and that has to surface as a failed run with its
    // output still returned.
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->text(), "exit status 1");
    EXPECT_EQ(run.output,
              "Clipboard does not contain an image.\r\n"
              "At line:5 char:3\r\n"
              "+   throw 'Clipboard does not contain an image.'\r\n"
              "    + CategoryInfo          : OperationStopped: (Clipboard does not contain an image.:String) [], "
              "RuntimeException\r\n");
}

TEST(ClipboardWindows, TimeLimitKillsAStuckPowershell) {
    FakeClipboard fake("hang");
    // The 30 s bound only matters if the 1 s limit does not work: the test then fails instead of
    // hanging. The lambda captures nothing, as bounded requires.
    const auto run = bounded([] { return powershellSTA(kClipboardTestScript, 1s); }, 30s, "powershellSTA with a 1 s limit");
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->error);
    EXPECT_EQ(run->error->text(), "powershell.exe killed after 1 s without finishing");
}

TEST(ClipboardWindows, ContainsImageAnswers) {
    // "none" is a successful answer of false, while "broken" is an error; callers can tell an
    // empty clipboard from a PowerShell that does not work.
    const struct {
        const char* state;
        bool image;
        const char* error;  // prefix; empty: none
    } cases[] = {
        {"image", true, ""},
        {"none", false, ""},
        {"broken", false, "exit status 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // Made anew in each pass, so every state starts with its own scratch folder and record.
        FakeClipboard fake(c.state);
        const auto got = ClipboardContainsImage();
        if (*c.error) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().text(), c.error);
        } else {
            ASSERT_TRUE(got.ok()) << got.error().text();
            EXPECT_EQ(got.value(), c.image);
        }
    }
}

TEST(ClipboardWindows, SaveWritesTheImageIntoTheClipboardFolderThroughTheQuotedPath) {
    FakeClipboard fake("image");
    const auto saved = SaveClipboardImageToTemp();
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    EXPECT_THAT(saved.value(), StartsWith(fake.clipboardFolder() + "\\clipboard_"));
    // The name is matched apart from the folder, with only digits allowed between prefix and
    // extension.
    EXPECT_THAT(vellumo::utf8Path(fsPath(saved.value()).filename()), MatchesRegex("clipboard_\\d+\\.png"));
    EXPECT_EQ(testing::readFile(fsPath(saved.value())), testing::kFakePng);

    // The second save must pick a name of its own even right after the first.
    const auto second = SaveClipboardImageToTemp();
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_NE(second.value(), saved.value());
    EXPECT_EQ(fake.files().size(), 2u) << "both images are kept";
}

TEST(ClipboardWindows, SaveFailuresCarryTheRunErrorThenTheOutput) {
    {
        SCOPED_TRACE("no image");
        // Each block has its own fake, destroyed at the closing brace before the next one sets the
        // same variables.
        FakeClipboard fake("none");
        const auto saved = SaveClipboardImageToTemp();
        ASSERT_FALSE(saved.ok());
        // The message is the run error, a line feed, then the output with its CRLF line ends as
        // PowerShell wrote them.
        EXPECT_THAT(saved.error().text(), StartsWith("exit status 1\nClipboard does not contain an image.\r\n"));
        EXPECT_THAT(saved.error().text(), HasSubstr("RuntimeException"));
        // The cause holds the run error alone, for callers that want the reason without the
        // output.
        ASSERT_NE(saved.error().cause(), nullptr);
        EXPECT_EQ(saved.error().cause()->text(), "exit status 1");
        // files() would throw without the folder, so this also shows that the folder itself stays.
        EXPECT_TRUE(fake.files().empty()) << "no empty file is left for a failed save";
    }
    {
        SCOPED_TRACE("broken");
        FakeClipboard fake("broken");
        const auto saved = SaveClipboardImageToTemp();
        ASSERT_FALSE(saved.ok());
        EXPECT_THAT(saved.error().text(), StartsWith("exit status 1\nAdd-Type : "));
    }
}

TEST(ClipboardWindows, MissingPowershellIsTheStartErrorWithEmptyOutput) {
    FakeClipboard fake("image");
    TempDir empty;
    // Hides the fake's folder from the search. Declared after the fake, it is destroyed first, so
    // the two changes to PATH are undone in reverse order.
    ScopedEnv path("PATH", vellumo::utf8Path(empty.path()));

    const auto contains = ClipboardContainsImage();
    ASSERT_FALSE(contains.ok());
    EXPECT_THAT(contains.error().text(), StartsWith("exec powershell.exe: "));

    const auto saved = SaveClipboardImageToTemp();
    ASSERT_FALSE(saved.ok());
    // The output is empty, but the separator is still added, hence the line feed at the end.
    EXPECT_EQ(saved.error().text(), contains.error().text() + "\n");
    ASSERT_NE(saved.error().cause(), nullptr);
    EXPECT_EQ(saved.error().cause()->text(), contains.error().text());
}

TEST(ClipboardWindows, FolderThatCannotBeCreatedStopsTheSaveBeforePowershell) {
    FakeClipboard fake("image");
    const std::string file = vellumo::utf8Path(fake.tmp.write("a file", "x"));
    // Replaces the fake's app-data folder with a path that is a file, so nothing can be created
    // below it.
    ScopedEnv local("LOCALAPPDATA", file);
    const auto saved = SaveClipboardImageToTemp();
    ASSERT_FALSE(saved.ok());
    EXPECT_THAT(saved.error().text(), StartsWith("mkdir "));
    // The fake writes its record when it runs, so a missing record means it was not started.
    EXPECT_FALSE(fs::exists(fake.tmp / "record.txt")) << "PowerShell was not started";
}

}  // namespace
}  // namespace vellumo
