/*
 * Keeps recognition results in an SQLite database, with one background thread for inserts and
 * direct calls for reading and deleting. add only queues a job; the writer makes the thumbnail,
 * inserts the entry, trims the oldest ones in the same transaction and then reports the stored
 * entry. queueMu_ guards the queue and its flags, mu_ guards the database, and methods ending in
 * Locked expect mu_ to be held. The database is opened on demand, and a damaged file is renamed
 * and replaced by an empty one. Image files are deleted only after the rows naming them are gone
 * for good.
 */
#include "app/history.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "app/data_url.h"
#include "base/fs_path.h"
#include "base/local_time.h"
#include "oshelpers/clipboard.h"

namespace vellumo {

namespace {

// Each step moves the schema one version up; a released step is never edited, only followed.
// Thumbnails sit in their own table so that searching the texts never reads image bytes.
const std::vector<std::string_view> kMigrations = {
    R"sql(
CREATE TABLE entries (
    id INTEGER PRIMARY KEY,
    time TEXT NOT NULL,
    text TEXT NOT NULL,
    raw TEXT NOT NULL,
    image_path TEXT NOT NULL
);
CREATE TABLE thumbnails (
    entry_id INTEGER PRIMARY KEY,
    png BLOB NOT NULL
);
)sql",
};

// readLocked reads these columns by position, so the order here and the indexes there change
// together. The LEFT JOIN keeps entries that have no thumbnail; their png column is NULL.
constexpr std::string_view kSelect =
    "SELECT e.id, e.time, e.text, e.raw, e.image_path, t.png FROM entries e "
    "LEFT JOIN thumbnails t ON t.entry_id = e.id ";

// The name a set-aside file gets: beside the original, with why and when, never an existing name.
std::string setAsideName(const std::string& path, std::string_view why) {
    const std::filesystem::path p = fsPath(path);
    // The first 19 characters are the date and time down to the second, without fraction or zone
    // offset.
    std::string stamp = formatRFC3339Local(std::chrono::system_clock::now()).substr(0, 19);
    // Windows does not allow a colon in a file name.
    for (char& c : stamp) {
        if (c == ':') c = '-';
    }
    const std::string stem = utf8Path(p.stem());
    const std::string ext = utf8Path(p.extension());
    // For history.db and the reason damaged the first try is history.damaged-<stamp>.db, the next
    // history.damaged-<stamp>-1.db, so two files set aside within one second stay apart.
    for (int n = 0;; ++n) {
        const std::string name = n == 0 ? fmt::format("{}.{}-{}{}", stem, why, stamp, ext)
                                        : fmt::format("{}.{}-{}-{}{}", stem, why, stamp, n, ext);
        const std::filesystem::path candidate = p.parent_path() / fsPath(name);
        std::error_code ec;
        if (!std::filesystem::exists(candidate, ec) || n > 1000) return utf8Path(candidate);
    }
}

}  // namespace

History::History(HistoryOptions options) : options_(std::move(options)) {
    // Started in the constructor body, when all members the thread uses have been initialised.
    writer_ = std::thread([this] { writerLoop(); });
}

// Jobs still queued are written before the thread ends, because writerLoop returns only on an
// empty queue; the join can therefore take as long as those writes.
History::~History() {
    {
        std::lock_guard lock(queueMu_);
        stopping_ = true;
    }
    queueCv_.notify_all();
    writer_.join();
}

void History::log(std::string_view line) const {
    if (options_.log) options_.log(kHistoryScope, line);
}

// Returns before anything is written. The added callback runs later on the writer thread, after
// the commit and without mu_, so it may call back into list or get; it is not called when the
// entry could not be saved.
void History::add(NewHistoryEntry entry, std::function<void(const HistoryEntry&)> added) {
    {
        std::lock_guard lock(queueMu_);
        queue_.push_back(Job{std::move(entry), std::move(added)});
    }
    queueCv_.notify_all();
}

// Waits until the queue is empty and no job is in hand; writing_ covers the job already popped but
// not yet stored. It must not be called from an added callback: that runs while writing_ is still
// true, and the writer would wait for itself.
void History::flush() {
    std::unique_lock lock(queueMu_);
    idleCv_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void History::writerLoop() {
    {
        // Open at once, so a damaged file is noticed and set aside at start-up, not at the first result.
        std::lock_guard lock(mu_);
        (void)ensureOpenLocked();
    }
    std::unique_lock lock(queueMu_);
    for (;;) {
        queueCv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing left to write
        Job job = std::move(queue_.front());
        queue_.pop_front();
        // Set before the lock is released, so flush cannot see an empty queue while this job is
        // still unwritten.
        writing_ = true;
        // Dropped during the write, so add never waits for the disk or for a thumbnail.
        lock.unlock();
        write(job);
        lock.lock();
        writing_ = false;
        if (queue_.empty()) idleCv_.notify_all();
    }
}

void History::write(Job& job) {
    // The thumbnail is made before the lock: decoding an image must not hold up readers.
    std::string thumbnail;
    if (options_.thumbnail && !job.entry.ImagePath.empty()) {
        auto made = options_.thumbnail(job.entry.ImagePath);
        if (made) {
            thumbnail = std::move(made.value());
        } else {
            // A missing thumbnail does not cost the entry: it is stored without one.
            log("缩略图生成失败: " + made.error().text());
        }
    }

    // Both are filled under the lock and used after it, once the commit has succeeded.
    HistoryEntry stored;
    std::vector<std::string> dropped;
    {
        std::lock_guard lock(mu_);
        if (auto err = ensureOpenLocked()) {
            log("历史记录未保存: " + err->text());
            return;
        }
        // A lambda, so that its statements and transaction are destroyed on each return, before
        // recoverLocked may close the database they belong to.
        const auto attempt = [&]() -> MaybeError {
            auto tx = store::Transaction::begin(db_);
            if (!tx) return tx.error();
            auto ins = db_.prepare("INSERT INTO entries (time, text, raw, image_path) VALUES (?, ?, ?, ?)");
            if (!ins) return ins.error();
            ins.value().bind(1, job.entry.Time).bind(2, job.entry.Text).bind(3, job.entry.Raw).bind(4, job.entry.ImagePath);
            if (auto err = ins.value().run()) return err;
            const std::int64_t id = db_.lastInsertRowId();
            if (!thumbnail.empty()) {
                auto th = db_.prepare("INSERT INTO thumbnails (entry_id, png) VALUES (?, ?)");
                if (!th) return th.error();
                th.value().bind(1, id).bindBlob(2, thumbnail);
                if (auto err = th.value().run()) return err;
            }
            // The newest maxEntries stay; the id of the oldest kept one bounds the rest.
            auto edge = db_.prepare("SELECT id FROM entries ORDER BY id DESC LIMIT 1 OFFSET ?");
            if (!edge) return edge.error();
            // With maxEntries 3 and ids 5 to 8, skipping three rows from the newest gives 5, and 5
            // and everything below it goes. With three entries or fewer there is no row and
            // nothing is deleted.
            edge.value().bind(1, static_cast<std::int64_t>(options_.maxEntries));
            auto row = edge.value().step();
            if (!row) return row.error();
            if (row.value()) {
                const std::int64_t oldest = edge.value().columnInt(0);
                // Ends the read on entries before rows are deleted from that table.
                edge.value().reset();
                auto gone = deleteWhereLocked("id <= ?", oldest);
                if (!gone) return gone.error();
                dropped = std::move(gone.value());
            }
            if (auto err = tx.value().commit()) return err;
            stored = HistoryEntry{id, job.entry.Time, job.entry.Text, job.entry.Raw, job.entry.ImagePath,
                                  thumbnail.empty() ? std::string() : pngDataURL(thumbnail)};
            return std::nullopt;
        };
        if (auto err = attempt()) {
            log("历史记录未保存: " + err->text());
            // Prepares the database for the next job; this entry is not tried again.
            recoverLocked(*err);
            return;
        }
    }
    // Only after the commit: had the transaction failed, the old rows would remain and still need
    // their images.
    removeOwnImages(dropped);
    if (job.added) job.added(stored);
}

// Returns at once when the database is open. After a failure db_ stays closed, so the next call
// tries again.
MaybeError History::ensureOpenLocked() {
    if (db_.isOpen()) return std::nullopt;
    // Stays Other when Database::open itself fails, so only damage reported by the opened
    // database, in the WAL switch or the migration, gets the file set aside.
    store::Failure failure = store::Failure::Other;
    const auto openOnce = [&]() -> MaybeError {
        std::error_code ec;
        std::filesystem::create_directories(fsPath(options_.path).parent_path(), ec);
        auto db = store::Database::open(options_.path, {options_.busyTimeoutMs, true});
        if (!db) return db.error();
        store::Database& d = db.value();
        // WAL: readers and the one writer do not block each other, also across two client runs.
        MaybeError err;
        {
            auto wal = d.prepare("PRAGMA journal_mode=WAL");
            err = wal ? wal.value().step().maybeError() : wal.maybeError();
        }  // finished before the migration's transaction, which cannot commit under a live statement
        if (!err) err = d.migrate(kMigrations);
        if (err) {
            failure = d.lastFailure();
            return err;
        }
        // Handed over only after the migration, so an open db_ has the full schema.
        db_ = std::move(d);
        return std::nullopt;
    };
    MaybeError err = openOnce();
    if (!err) return std::nullopt;
    // A file another client merely holds locked is whole: it is only waited for, never set aside.
    if (failure != store::Failure::Damaged) return err;
    setAsideLocked("damaged", *err);
    // One more try on the fresh file; its error goes to the caller without a further rename.
    return openOnce();
}

void History::setAsideLocked(std::string_view why, const Error& error) {
    db_ = store::Database();  // closed before the rename
    const std::string target = setAsideName(options_.path, why);
    std::error_code ec;
    std::filesystem::rename(fsPath(options_.path), fsPath(target), ec);
    if (ec) {
        log(fmt::format("历史记录数据库 {} 无法使用（{}），改名失败: {}", options_.path, error.text(), ec.message()));
        // The file keeps its name here, so the next open meets it again.
        return;
    }
    // Its write-ahead log belongs to it: moved along, never replayed into the fresh file.
    for (const char* side : {"-wal", "-shm"}) {
        std::error_code sideEc;
        if (std::filesystem::exists(fsPath(options_.path + side), sideEc)) {
            std::filesystem::rename(fsPath(options_.path + side), fsPath(target + side), sideEc);
        }
    }
    log(fmt::format("历史记录数据库无法使用（{}），已改名为 {}，新建一个空的历史记录", error.text(), target));
}

// Called after a failed statement. Damage replaces the file and reopens, so that the next call
// finds a working database; other failures only clear the recorded state. The failed operation is
// not repeated in either case.
void History::recoverLocked(const Error& error) {
    const bool damaged = db_.lastFailure() == store::Failure::Damaged;
    db_.resetFailure();
    if (!damaged) return;
    setAsideLocked("damaged", error);
    (void)ensureOpenLocked();
}

// Steps the statement to its end; a failure midway discards the rows read so far.
Result<std::vector<HistoryEntry>> History::readLocked(store::Statement& st) {
    std::vector<HistoryEntry> out;
    for (;;) {
        auto row = st.step();
        if (!row) return row.error();
        if (!row.value()) return out;
        const std::string thumb = st.columnIsNull(5) ? std::string() : st.columnBlob(5);
        // The check for an empty thumbnail matters because pngDataURL would turn no bytes into a
        // bare prefix, which is not an empty string.
        out.push_back(HistoryEntry{st.columnInt(0), st.columnText(1), st.columnText(2), st.columnText(3),
                                   st.columnText(4), thumb.empty() ? std::string() : pngDataURL(thumb)});
    }
}

// Newest first, at most limit rows. A query matches anywhere in the text column, not in raw, and
// escapeLike keeps its wildcards literal; the ESCAPE character in the SQL has to agree with it.
Result<std::vector<HistoryEntry>> History::list(std::string_view query, std::size_t limit) {
    std::lock_guard lock(mu_);
    if (auto err = ensureOpenLocked()) return *err;
    const std::string sql = query.empty() ? fmt::format("{} ORDER BY e.id DESC LIMIT ?", kSelect)
                                          : fmt::format("{} WHERE e.text LIKE ? ESCAPE '\\' ORDER BY e.id DESC LIMIT ?", kSelect);
    auto st = db_.prepare(sql);
    if (!st) return st.error();
    // The limit is parameter 1 without a query and parameter 2 after the pattern.
    int next = 1;
    if (!query.empty()) {
        std::string pattern = "%";  // appended, not "%" + ...: GCC 12 warns falsely (-Wrestrict) on that
        pattern += store::escapeLike(query);
        pattern += '%';
        st.value().bind(next++, pattern);
    }
    st.value().bind(next, static_cast<std::int64_t>(limit));
    auto rows = readLocked(st.value());
    if (!rows) recoverLocked(rows.error());
    return rows;
}

Result<HistoryEntry> History::get(std::int64_t id) {
    std::lock_guard lock(mu_);
    if (auto err = ensureOpenLocked()) return *err;
    auto st = db_.prepare(fmt::format("{} WHERE e.id = ?", kSelect));
    if (!st) return st.error();
    st.value().bind(1, id);
    auto rows = readLocked(st.value());
    if (!rows) {
        recoverLocked(rows.error());
        return rows.error();
    }
    if (rows.value().empty()) return Error(fmt::format("历史记录中没有这一条（{}）", id));
    return std::move(rows.value().front());
}

// Returns one image path for each deleted row, empty paths included, so an empty list means that
// nothing matched. The condition becomes part of the SQL text and has to be a fixed string with a
// single placeholder for value. The callers hold a transaction, since three statements must take
// effect together.
Result<std::vector<std::string>> History::deleteWhereLocked(std::string_view condition, std::int64_t value) {
    std::vector<std::string> images;
    auto sel = db_.prepare(fmt::format("SELECT image_path FROM entries WHERE {}", condition));
    if (!sel) return sel.error();
    sel.value().bind(1, value);
    for (;;) {
        auto row = sel.value().step();
        if (!row) return row.error();
        if (!row.value()) break;
        images.push_back(sel.value().columnText(0));
    }
    // Thumbnails go first: their subquery finds the ids through entries, which would no longer
    // hold them.
    for (const char* sql : {"DELETE FROM thumbnails WHERE entry_id IN (SELECT id FROM entries WHERE {})",
                            "DELETE FROM entries WHERE {}"}) {
        auto del = db_.prepare(fmt::format(fmt::runtime(sql), condition));
        if (!del) return del.error();
        del.value().bind(1, value);
        if (auto err = del.value().run()) return *err;
    }
    return images;
}

MaybeError History::remove(std::int64_t id) {
    std::vector<std::string> images;
    {
        std::lock_guard lock(mu_);
        if (auto err = ensureOpenLocked()) return err;
        auto tx = store::Transaction::begin(db_);
        if (!tx) return tx.error();
        auto gone = deleteWhereLocked("id = ?", id);
        if (!gone) {
            recoverLocked(gone.error());
            return gone.error();
        }
        // Leaves without a commit, as there is nothing to keep.
        if (gone.value().empty()) return Error(fmt::format("历史记录中没有这一条（{}）", id));
        if (auto err = tx.value().commit()) return err;
        images = std::move(gone.value());
    }
    removeOwnImages(images);
    return std::nullopt;
}

MaybeError History::clear() {
    std::vector<std::string> images;
    {
        std::lock_guard lock(mu_);
        if (auto err = ensureOpenLocked()) return err;
        auto tx = store::Transaction::begin(db_);
        if (!tx) return tx.error();
        // The smallest 64-bit id as lower bound matches every row, so clearing shares the code
        // that collects the image paths.
        auto gone = deleteWhereLocked("id >= ?", std::numeric_limits<std::int64_t>::min());
        if (!gone) {
            recoverLocked(gone.error());
            return gone.error();
        }
        if (auto err = tx.value().commit()) return err;
        images = std::move(gone.value());
    }
    removeOwnImages(images);
    return std::nullopt;
}

// Decides whether the history may delete a file: a plain file with a client image name, lying
// directly in ownImagesDir. An image the user opened from elsewhere fails this and stays.
bool History::isOwnImage(const std::string& path) const {
    if (options_.ownImagesDir.empty() || path.empty()) return false;
    std::error_code ec;
    const std::filesystem::path p = fsPath(path);
    // A link could point anywhere: only a plain file counts.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec))) return false;
    if (!isClientImageName(utf8Path(p.filename()))) return false;
    // Both directories are resolved to real paths, so a different spelling or a linked folder
    // compares equal to the same place; a subfolder does not.
    const auto parent = std::filesystem::canonical(p.parent_path(), ec);
    if (ec) return false;
    const auto own = std::filesystem::canonical(fsPath(options_.ownImagesDir), ec);
    return !ec && parent == own;
}

void History::removeOwnImages(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        // A file that is already gone fails this check too and is passed over without a log line.
        if (!isOwnImage(path)) continue;
        std::error_code ec;
        std::filesystem::remove(fsPath(path), ec);
        // One failed deletion is logged and the remaining files are still handled.
        if (ec) log(fmt::format("删除图片 {} 失败: {}", path, ec.message()));
    }
}

}  // namespace vellumo
