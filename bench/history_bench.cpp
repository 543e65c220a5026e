// The history at its bound: opening a file of 5,000 entries (with thumbnails) and showing the newest
// page, and searching it, against the same SQL through the bare SQLite C API in the same run.
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/history.h"
#include "bench_util.h"
#include "store/sqlite.h"

using namespace vellumo;
using namespace vellumo::bench;

namespace {

constexpr int kEntries = static_cast<int>(kHistoryMaxEntries);
// An odd number of rounds, so the median is the middle sample, v[7] of the sorted 15.
constexpr int kRounds = 15;

// Texts like recognised formulas; one in 50 holds "\\oint", the term searched for.
std::string formula(std::mt19937& rng, int i) {
    // No part contains "\\oint", so a random text cannot add a match to the planted ones.
    static const char* parts[] = {"\\frac{a}{b}", "x^{2}", "\\sum_{i=1}^{n}", "\\alpha", "+", "=", "\\sqrt{y}",
                                  "\\int_0^1", "f(x)", "\\mathbf{v}", "\\leq", "\\cdot", "e^{i\\pi}"};
    std::string out = "$$";
    for (int k = 0; k < 24; ++k) out += std::string(parts[rng() % std::size(parts)]) + " ";
    // With 5,000 entries, i = 0, 50, ..., 4950 get the term: exactly the 100 matches that main()
    // expects, and also the page limit.
    if (i % 50 == 0) out += "\\oint ";
    return out + "$$";
}

// The bare C API: open, the same statement, every column read; no wrapper, no data URLs.
double referenceQuery(const std::string& path, const char* like, std::size_t expectedRows) {
    // The clock covers opening, preparing, reading and closing, so each call pays for a connection
    // of its own.
    const auto start = Clock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("sqlite3_open");
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("SELECT e.id, e.time, e.text, e.raw, e.image_path, t.png FROM entries e "
                                        "LEFT JOIN thumbnails t ON t.entry_id = e.id ") +
                            (like ? "WHERE e.text LIKE ? ESCAPE '\\' " : "") + "ORDER BY e.id DESC LIMIT 100";
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (like) sqlite3_bind_text(st, 1, like, -1, SQLITE_TRANSIENT);
    std::size_t bytes = 0, rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        ++rows;
        // Asking for the byte count makes SQLite produce each value in text or blob form; a NULL
        // column counts as 0.
        for (int c = 0; c < 6; ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
    }
    // The statement goes first: sqlite3_close refuses to close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(st);
    sqlite3_close(db);
    const double secs = secondsSince(start);
    // Checked after the time is taken. Zero rows is a valid outcome for the search without
    // matches, so the byte count matters only when there were rows.
    if (rows != expectedRows || (rows && bytes == 0)) die("the reference query read other rows than ours");
    return secs;
}

}  // namespace

int main() {
    // The process id keeps runs at the same time out of each other's folder.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vellumo-history-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "history.db").string();
    HistoryOptions options;
    options.path = path;
    {
        // The inner block ends this History before the file is filled through a separate
        // connection.
        History schema(options);  // creates the file and its tables
        (void)schema.list("", 1);
    }
    {
        note("filling {} entries", kEntries);
        auto db = store::Database::open(path);
        if (!db) die(db.error().text());
        // One transaction around all the inserts; otherwise each of the two per entry would be a
        // commit of its own, and filling would be far slower.
        auto tx = store::Transaction::begin(db.value());
        // A fixed seed gives the same texts on every run, so figures from different runs compare
        // like with like.
        std::mt19937 rng(7);
        const std::string thumb(3000, '\x42');  // about what a 240 x 96 PNG weighs
        for (int i = 0; i < kEntries; ++i) {
            auto ins = db.value().prepare("INSERT INTO entries (time, text, raw, image_path) VALUES (?, ?, ?, ?)");
            const std::string text = formula(rng, i);
            ins.value().bind(1, "2026-12-16T09:05:07+08:00").bind(2, text).bind(3, "{\"results\": \"" + text + "\"}")
                .bind(4, (dir / ("clipboard_" + std::to_string(i) + ".png")).string());
            // run() yields an error or nothing, so a true value means failure.
            if (ins.value().run()) die("insert");
            auto th = db.value().prepare("INSERT INTO thumbnails (entry_id, png) VALUES (?, ?)");
            // The row id has to be read before the next insert, as it links the thumbnail to the
            // entry just added.
            th.value().bind(1, db.value().lastInsertRowId()).bindBlob(2, thumb);
            if (th.value().run()) die("insert thumbnail");
        }
        if (tx.value().commit()) die("commit");
    }

    std::vector<double> open, openRef, search, searchRef, miss, missRef;
    for (int r = 0; r < kRounds; ++r) {
        {
            const auto start = Clock::now();
            // A new History each round, so that opening is measured every time; the two searches
            // below reuse it and their times leave opening out.
            History h(options);
            auto rows = h.list("", 100);
            // Time is taken before the result is checked, here and below, so the checks cost
            // nothing in the figures.
            open.push_back(secondsSince(start));
            if (!rows || rows.value().size() != 100) die("open: the newest page");

            auto s0 = Clock::now();
            auto found = h.list("\\oint", 100);
            search.push_back(secondsSince(s0));
            if (!found || found.value().size() != 100) die("search: expected 100 matches");

            s0 = Clock::now();
            auto none = h.list("no such text", 100);
            miss.push_back(secondsSince(s0));
            if (!none || !none.value().empty()) die("search: expected no match");
        }
        openRef.push_back(referenceQuery(path, nullptr, 100));
        // The literal reaches SQLite as %\\oint%, where ESCAPE '\' turns the doubled backslash
        // into one literal backslash, so it finds \oint.
        searchRef.push_back(referenceQuery(path, "%\\\\oint%", 100));  // the pattern ours binds
        // With no match the LIMIT cannot end the query early, so every text is compared.
        missRef.push_back(referenceQuery(path, "%no such text%", 0));
    }
    std::filesystem::remove_all(dir);

    const auto report = [](const std::string& metric, const std::vector<double>& ours, const std::vector<double>& ref) {
        const double o = median(ours) * 1000, f = median(ref) * 1000;
        // The goal is absolute and the ratio only informs: 12 ms against 8 ms prints 1.50 and
        // still meets it.
        row(metric, fmt::format("{:.1f} ms", o), fmt::format("{:.1f} ms", f), o / f, "<= 50 ms", o <= 50);
    };
    report("history of 5,000: open + newest 100, vs bare SQLite", open, openRef);
    report("history of 5,000: search, 100 matches, vs bare SQLite", search, searchRef);
    report("history of 5,000: search, no match (whole scan), vs bare SQLite", miss, missRef);
    return 0;
}
