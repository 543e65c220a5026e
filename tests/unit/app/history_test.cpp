// The history over a real SQLite file: what survives a restart, search, deletion of rows and of the
// client's own images only, the bound, a damaged file, another client's lock, two clients at once.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "app/data_url.h"
#include "app/history.h"
#include "base/file_text.h"
#include "store/sqlite.h"
#include "support/test_env.h"

namespace vellumo::testing {
namespace {

namespace fs = std::filesystem;

// Runs History in a temporary folder and compares what it lists with what is left on disk. Entries
// go in through add(), which hands them to a writer thread, so the tests call flush() before they
// read rows or files; list() then gives the newest first. The options plug in a fake thumbnail
// maker and a log collector, both tied to the fixture. Later tests hold locks through a second
// connection or fork a second process to make two users of one file collide.
class HistoryTest : public ::testing::Test {
protected:
    // The symlink test creates a link in this folder, and create_symlink makes no parent folders.
    void SetUp() override { fs::create_directories(own()); }

    fs::path own() const { return dir_ / "clipboard"; }
    std::string dbPath() const { return (dir_ / "history.db").string(); }

    // The log callback captures this, so a History made from these options must not outlive the
    // fixture. The tests keep theirs as locals.
    HistoryOptions options(std::size_t maxEntries = kHistoryMaxEntries) {
        HistoryOptions o;
        o.path = dbPath();
        o.ownImagesDir = own().string();
        o.maxEntries = maxEntries;
        // No image is decoded: the result is built from the path, so a test can work out the
        // expected data URL itself.
        o.thumbnail = [](const std::string& path) -> Result<std::string> { return "thumb:" + path; };
        o.log = [this](std::string_view scope, std::string_view line) {
            // Log lines may come from the writer's thread while the test reads them, hence the
            // lock here and the copy returned by logs().
            std::lock_guard lock(logMu_);
            logs_.push_back(std::string(scope) + " " + std::string(line));
        };
        return o;
    }
    std::vector<std::string> logs() {
        std::lock_guard lock(logMu_);
        return logs_;
    }
    // A clipboard save as the client names it.
    std::string ownImage(int n) { return dir_.write(fmt::format("clipboard/clipboard_{}.png", 1000 + n), "png").string(); }
    // Without the flush a following list() or file check could run before the entry is written.
    static void addAndWait(History& h, NewHistoryEntry e) {
        h.add(std::move(e));
        h.flush();
    }
    // A failed list() is recorded as a test failure and gives an empty vector, so a caller
    // expecting no rows still fails.
    static std::vector<std::string> texts(History& h, std::string_view query = "") {
        auto rows = h.list(query, 100);
        EXPECT_TRUE(rows) << rows.error().text();
        std::vector<std::string> out;
        if (rows) {
            for (const auto& e : rows.value()) out.push_back(e.Text);
        }
        return out;
    }

    TempDir dir_;
    std::mutex logMu_;
    std::vector<std::string> logs_;
};

TEST_F(HistoryTest, EntriesSurviveARestartNewestFirstWithTheirThumbnails) {
    const std::string image = ownImage(1);
    std::vector<HistoryEntry> told;
    {
        History h(options());
        // The callback fills told without a lock. That works because the flush in addAndWait() and
        // the end of this block both come before told is read.
        h.add({"2026-12-16T01:00:00Z", "x^2", "{\"results\": \"x^2\"}", image},
              [&](const HistoryEntry& e) { told.push_back(e); });
        addAndWait(h, {"2026-12-16T01:00:01Z", "\\frac{a}{b}", "raw2", ""});
    }
    ASSERT_EQ(told.size(), 1u);
    // A second History over the same file plays the restarted client.
    History h(options());
    auto rows = h.list("", 10);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows.value().size(), 2u);
    EXPECT_EQ(rows.value()[0].Text, "\\frac{a}{b}");
    EXPECT_EQ(rows.value()[0].ThumbnailDataURL, "");  // no image, no thumbnail
    const HistoryEntry& first = rows.value()[1];
    // Comparing as JSON covers the whole entry at once: what the callback was told must equal what
    // is read back from disk.
    EXPECT_EQ(Json(first), Json(told[0]));
    EXPECT_EQ(first.Time, "2026-12-16T01:00:00Z");
    EXPECT_EQ(first.Raw, "{\"results\": \"x^2\"}");
    EXPECT_EQ(first.ImagePath, image);
    EXPECT_EQ(first.ThumbnailDataURL, pngDataURL("thumb:" + image));
    EXPECT_EQ(Json(h.get(first.ID).value()), Json(first));
    EXPECT_FALSE(h.get(first.ID + 100));
    // The page reads these keys in this order.
    EXPECT_EQ(toWire(HistoryEntry{7, "t", "x", "r", "/p.png", ""}),
              R"({"id":7,"time":"t","text":"x","raw":"r","imagePath":"/p.png","thumbnailDataUrl":""})");
}

TEST_F(HistoryTest, SearchFindsTextsHoldingTheQuery) {
    History h(options());
    // The texts are picked for the queries below: % and _ are wildcards in SQL LIKE, and one text
    // has FRAC in capitals to show that case is ignored.
    for (const char* t : {"E = mc^2", "\\frac{1}{2}", "50% of x_1", "plain words", "\\FRAC upper"}) {
        h.add({"t", t, "", ""});
    }
    h.flush();
    struct Case {
        const char* query;
        std::vector<std::string> found;
    };
    // Taken as wildcards, % and _ would each match all five texts; as plain characters each finds
    // only the third. The query with a quote must be treated as text to look for, so it finds
    // nothing and raises no error.
    const Case cases[] = {
        {"", {"\\FRAC upper", "plain words", "50% of x_1", "\\frac{1}{2}", "E = mc^2"}},
        {"frac", {"\\FRAC upper", "\\frac{1}{2}"}},
        {"%", {"50% of x_1"}},
        {"_", {"50% of x_1"}},
        {"mc^2", {"E = mc^2"}},
        {"' OR 1=1 --", {}},
        {"nothing like it", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(texts(h, c.query), c.found);
    }
    auto limited = h.list("", 2);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited.value().size(), 2u);
}

TEST_F(HistoryTest, DeletingRemovesTheRowAndOnlyTheClientsOwnImage) {
    History h(options());
    // Of the six files only this one and the capture may go. The others each miss one condition:
    // the right folder, the right name pattern, digits alone after the underscore, or being a real
    // file and not a link.
    const std::string mine = ownImage(1);
    const std::string capture = dir_.write("clipboard/capture_1004.png", "a region").string();
    // Same file name as the client's own image but in another folder, so a check of the name alone
    // would delete it.
    const std::string theirs = dir_.write("Pictures/clipboard_1001.png", "not ours").string();
    const std::string oddName = dir_.write("clipboard/holiday.png", "not a save").string();
    const std::string notDigits = dir_.write("clipboard/capture_10a4.png", "not a save").string();
    const std::string link = (own() / "clipboard_1002.png").string();
    // The link has a fitting name in the right folder, yet its target lies outside; both the link
    // and the target have to stay.
    fs::create_symlink(theirs, link);
    for (const auto& path : {mine, capture, theirs, oddName, notDigits, link}) addAndWait(h, {"t", path, "", path});

    const auto rows = h.list("", 10);
    ASSERT_TRUE(rows);
    // remove() returns an error or nothing, so false means the row was deleted.
    for (const auto& row : rows.value()) ASSERT_FALSE(h.remove(row.ID)) << row.Text;
    EXPECT_TRUE(texts(h).empty());
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_FALSE(fs::exists(capture));
    EXPECT_TRUE(fs::exists(theirs));
    EXPECT_TRUE(fs::exists(oddName));
    EXPECT_TRUE(fs::exists(notDigits));
    // is_symlink looks at the link itself, where exists() would follow it to the target.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(h.remove(12345));  // not there: an error, not a silent success

    // Clearing: every row, the own images, nothing else.
    const std::string mine2 = ownImage(3);
    addAndWait(h, {"t", "a", "", mine2});
    addAndWait(h, {"t", "b", "", theirs});
    ASSERT_FALSE(h.clear());
    EXPECT_TRUE(texts(h).empty());
    EXPECT_FALSE(fs::exists(mine2));
    EXPECT_TRUE(fs::exists(theirs));
}

TEST_F(HistoryTest, OnlyTheNewestAreKeptAndTheOlderOwnImagesGoWithThem) {
    // With a bound of 3 and five entries, r0 and r1 fall out, and their images go too; hence i >=
    // 2 in the last check.
    History h(options(3));
    std::vector<std::string> images;
    for (int i = 0; i < 5; ++i) {
        images.push_back(ownImage(i));
        h.add({"t", fmt::format("r{}", i), "", images.back()});
    }
    h.flush();
    EXPECT_EQ(texts(h), (std::vector<std::string>{"r4", "r3", "r2"}));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fs::exists(images[static_cast<std::size_t>(i)]), i >= 2) << i;
}

TEST_F(HistoryTest, ADamagedFileIsSetAsideWithALogLineAndAFreshOneStarted) {
    // A run of one repeated byte has no SQLite header, so it cannot be opened as a database.
    const std::string junk = std::string(8192, '\x5a');
    dir_.write("history.db", junk);
    History h(options());
    addAndWait(h, {"t", "after", "", ""});
    EXPECT_EQ(texts(h), (std::vector<std::string>{"after"}));

    std::vector<fs::path> setAside;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
        if (e.path().filename().string().starts_with("history.damaged-")) setAside.push_back(e.path());
    }
    ASSERT_EQ(setAside.size(), 1u);
    // The old bytes must still be there under the new name, unchanged.
    EXPECT_EQ(readFileBytes(setAside[0].string()).valueOr(""), junk);  // nothing lost silently
    const auto lines = logs();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("已改名为 " + setAside[0].string()), std::string::npos) << lines[0];
}

// A write waits for another client's lock on the writer's thread: the caller of add() is back at once.
TEST_F(HistoryTest, AWriteWaitsForAnotherClientsLockWithoutHoldingUpTheCaller) {
    History h(options());
    // Writing one entry first makes sure the database and its tables exist before the second
    // connection takes the lock.
    addAndWait(h, {"t", "first", "", ""});
    auto other = store::Database::open(dbPath());
    ASSERT_TRUE(other);
    auto lock = store::Transaction::begin(other.value());
    ASSERT_TRUE(lock) << lock.error().text();

    // Called on a thread of its own, so that wait_for can tell whether add() itself is stuck
    // behind the lock.
    auto adding = std::async(std::launch::async, [&] { h.add({"t", "second", "", ""}); });
    ASSERT_EQ(adding.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "add() returning under a lock";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the writer is now waiting for the lock
    // Once the lock is released the waiting write can go through, and flush() returns after it.
    ASSERT_FALSE(lock.value().commit());
    h.flush();
    EXPECT_EQ(texts(h), (std::vector<std::string>{"second", "first"}));
}

TEST_F(HistoryTest, ALockHeldPastTheWaitGivesAClearErrorAndLosesNothing) {
    auto o = options();
    // A short wait keeps the test quick; the lock below is held far past it.
    o.busyTimeoutMs = 100;
    History h(o);
    addAndWait(h, {"t", "kept", "", ""});
    auto other = store::Database::open(dbPath());
    auto lock = store::Transaction::begin(other.value());
    ASSERT_TRUE(lock);
    auto err = h.clear();
    ASSERT_TRUE(err);
    // SQLite's own wording, "database is locked", has to reach the caller.
    EXPECT_NE(err->text().find("locked"), std::string::npos) << err->text();
    lock.value().commit();
    EXPECT_EQ(texts(h), (std::vector<std::string>{"kept"}));
}

// Another client holding the file locked while this one opens it: an error now, the file and its
// entries as they were, and the next call after the lock goes finds them.
TEST_F(HistoryTest, AFileLockedWhileOpeningIsNotSetAside) {
    {
        History first(options());
        addAndWait(first, {"t", "kept", "", ""});
    }
    auto other = store::Database::open(dbPath());
    // In WAL mode readers can go on beside an exclusive transaction. With a rollback journal BEGIN
    // EXCLUSIVE shuts them out too, which this test needs.
    ASSERT_FALSE(other.value().exec("PRAGMA journal_mode=DELETE"));
    ASSERT_FALSE(other.value().exec("BEGIN EXCLUSIVE"));
    auto o = options();
    o.busyTimeoutMs = 100;
    History h(o);
    auto rows = h.list("", 10);
    EXPECT_FALSE(rows) << "a locked file read as an empty history";
    ASSERT_FALSE(other.value().exec("COMMIT"));
    // The same History object is used again: the failed opening must not stick.
    EXPECT_EQ(texts(h), (std::vector<std::string>{"kept"}));
    for (const auto& e : fs::directory_iterator(dir_.path())) {
        const std::string name = e.path().filename().string();
        // Names starting with history.db cover the database and SQLite's side files; any other
        // history. name would be a file set aside.
        EXPECT_FALSE(name.starts_with("history.") && !name.starts_with("history.db")) << "set aside: " << name;
    }
}

TEST_F(HistoryTest, TwoClientsWritingAtOnceKeepEveryEntryAndAWholeFile) {
    constexpr int kEach = 60;
    // Forked before this test opens a History, because a SQLite connection must not be carried
    // across a fork and the child would not inherit a writer thread.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int rc = 0;
        {
            History h(options());
            for (int i = 0; i < kEach; ++i) h.add({"t", fmt::format("child {}", i), "", ""});
            h.flush();
            auto rows = h.list("child", 1000);
            // The query leaves out the parent's rows, so the child counts only its own 60. Exit
            // code 3 tells a missing row from a crash.
            rc = rows && rows.value().size() == kEach ? 0 : 3;
        }
        // Skips the destructors of the copied fixture; its TempDir would otherwise clean up the
        // folder the parent is still using.
        _exit(rc);
    }
    {
        History h(options());
        for (int i = 0; i < kEach; ++i) h.add({"t", fmt::format("parent {}", i), "", ""});
        h.flush();
    }
    int status = 0;
    pid_t done = 0;
    // WNOHANG gives 0 while the child runs, so this polls 600 times at 100 ms, about 60 s, instead
    // of blocking for good.
    for (int i = 0; i < 600 && done == 0; ++i) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(done, child) << "the second client did not finish within 60 s";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    History h(options());
    EXPECT_EQ(h.list("", 1000).value().size(), 2u * kEach);
    auto db = store::Database::open(dbPath());
    // SQLite answers with a single row, "ok", when the file is sound.
    auto check = db.value().prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.value().step().value());
    EXPECT_EQ(check.value().columnText(0), "ok");
    // Covers the parent's log only: the child wrote to its own copy of logs_.
    EXPECT_TRUE(logs().empty()) << logs()[0];
}

}  // namespace
}  // namespace vellumo::testing
