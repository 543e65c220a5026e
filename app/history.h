#pragma once
// What recognitions leave behind: a bounded list of results in a SQLite file in the app-data
// folder, with a thumbnail of each image. Writes go through a queue and a thread of their own, so a
// recognition never waits for the disk or for another client's lock.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/records.h"
#include "base/error.h"
#include "base/log_func.h"
#include "store/sqlite.h"

namespace vellumo {

inline constexpr std::size_t kHistoryMaxEntries = 5000;
inline constexpr std::string_view kHistoryScope = "历史记录";

// The image's thumbnail as PNG bytes; the shell makes it (decoding images is a desktop matter).
using ThumbnailFunc = std::function<Result<std::string>(const std::string& imagePath)>;

struct HistoryOptions {
    std::string path;            // the database file
    std::string ownImagesDir;    // the client's clipboard folder: only images in it are ever deleted
    std::size_t maxEntries = kHistoryMaxEntries;
    int busyTimeoutMs = 5000;    // another client's lock is waited for this long
    ThumbnailFunc thumbnail;     // may be empty: entries then have none
    LogFunc log;                 // may be empty
};

struct NewHistoryEntry {
    std::string Time;  // RFC 3339 local time of the recognition
    std::string Text;
    std::string Raw;
    std::string ImagePath;
};

class History {
public:
    explicit History(HistoryOptions options);
    // Writes still queued are done first.
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Queues the entry and returns at once; `added` is called on the writer thread with the stored
    // entry (never for a write that failed: that is logged).
    void add(NewHistoryEntry entry, std::function<void(const HistoryEntry&)> added = {});
    // Returns once every write queued before the call has been done.
    void flush();

    // The newest entries first, at most `limit`; with a query, only those whose text holds it
    // (ASCII letters in any case).
    Result<std::vector<HistoryEntry>> list(std::string_view query, std::size_t limit);
    Result<HistoryEntry> get(std::int64_t id);
    // Removes the entry and its image when the image is one of the client's own.
    MaybeError remove(std::int64_t id);
    // Removes every entry and the client's own images among theirs.
    MaybeError clear();

    // Whether `path` is an image the client made itself: a regular file named as the client names
    // its saved images (isClientImageName), directly in ownImagesDir.
    bool isOwnImage(const std::string& path) const;

private:
    struct Job {
        NewHistoryEntry entry;
        std::function<void(const HistoryEntry&)> added;
    };
    void writerLoop();
    void write(Job& job);
    // Under mu_: opens the file when not open yet; a damaged or locked one is set aside first.
    MaybeError ensureOpenLocked();
    // Under mu_: after a failed statement, a file found damaged is set aside and a fresh one opened.
    void recoverLocked(const Error& error);
    void setAsideLocked(std::string_view why, const Error& error);
    Result<std::vector<HistoryEntry>> readLocked(store::Statement& st);
    // Under mu_, inside a transaction: deletes the rows and returns the images to delete after commit.
    Result<std::vector<std::string>> deleteWhereLocked(std::string_view condition, std::int64_t value);
    void removeOwnImages(const std::vector<std::string>& paths);
    void log(std::string_view line) const;

    const HistoryOptions options_;

    std::mutex mu_;  // the connection; held only for one short database exchange
    store::Database db_;

    std::mutex queueMu_;
    std::condition_variable queueCv_;
    std::condition_variable idleCv_;
    std::deque<Job> queue_;
    bool writing_ = false;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace vellumo
