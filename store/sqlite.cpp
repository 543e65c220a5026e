/*
 * Wraps a SQLite connection, its prepared statements and its transactions in objects that release
 * them on destruction. A Database prepares Statements and hands them its failure_, so a failed
 * step is classified in the same place as a failed open, prepare or exec. Errors travel as return
 * values, and the message comes from the connection. Migration ties the parts together: it reads
 * the version, runs the missing steps and commits within one Transaction.
 */
#include "store/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

namespace vellumo::store {

namespace {

Error dbError(sqlite3* db, int code, std::string_view what) {
    // The connection's message describes its latest call, so this must run before another call on
    // it. Without a handle only the code's general text is available.
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return Error(fmt::format("{}: {} (SQLite {})", what, msg ? msg : "", code));
}

}  // namespace

Failure failureOf(int code) {
    // Extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
    // & 0xff is 5, SQLITE_BUSY.
    switch (code & 0xff) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE: return Failure::None;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return Failure::Busy;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return Failure::Damaged;
        default: return Failure::Other;
    }
}

// Makes text match literally inside a LIKE pattern: 50%_a becomes 50\%\_a. SQLite has no default
// escape character, so the query must say ESCAPE '\'.
std::string escapeLike(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Statement

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_), failure_(std::move(other.failure_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalized before its pointer is overwritten, or it would
        // leak and keep its connection open.
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = other.db_;
        failure_ = std::move(other.failure_);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go at once.
Statement& Statement::bind(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

// Parameter indexes start at 1, while the column getters count from 0.
Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bindBlob(int index, std::string_view bytes) {
    sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bindNull(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}

// True means a row is ready for the column getters, false that the statement has finished.
Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    const int extended = sqlite3_extended_errcode(db_);
    if (failure_) *failure_ = failureOf(extended);
    // Built before the reset, while the connection's message still belongs to the failed step.
    Error err = dbError(db_, extended, "SQL");
    sqlite3_reset(stmt_);
    return err;
}

// Steps to the end and discards any rows. The statement isn't reset on success, so call reset()
// before binding new values.
MaybeError Statement::run() {
    for (;;) {
        auto more = step();
        if (!more) return more.error();
        if (!more.value()) return std::nullopt;
    }
}

void Statement::reset() {
    // Resetting alone keeps the old bindings; clearing them makes parameters left unbound in the
    // next run NULL.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::columnInt(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::columnText(int col) const {
    // The text is fetched before its length because the fetch may convert the value, and the byte
    // count must describe the converted form. NULL and empty text both come back as an empty
    // string; columnIsNull tells them apart.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}

std::string Statement::columnBlob(int col) const {
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an
    // empty string.
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}

bool Statement::columnIsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// Database

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), failure_(std::move(other.failure_)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        failure_ = std::move(other.failure_);
    }
    return *this;
}

// close_v2: statements still alive keep the connection until they are finalized, never a crash.
Database::~Database() { sqlite3_close_v2(db_); }

Result<Database> Database::open(const std::string& path, const OpenOptions& options) {
    sqlite3* raw = nullptr;
    // Without create, a missing file is an error. NOMUTEX drops SQLite's own locking, so one
    // connection and its statements must not be used by two threads at once.
    const int flags = SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Database db(raw);  // owns the handle even when the open failed
    if (rc != SQLITE_OK) return db.fail(rc, fmt::format("打开数据库 {} 失败", path));
    sqlite3_extended_result_codes(raw, 1);
    // A locked database is retried for up to this long before the call reports busy.
    sqlite3_busy_timeout(raw, options.busyTimeoutMs);
    // The file may come from elsewhere: its views and triggers get no function with side effects.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    return db;
}

Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Compiles only the first statement in the text; exec is the one that runs several.
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(sqlite3_extended_errcode(db_), "SQL");
    }
    return Statement(stmt, db_, failure_);
}

MaybeError Database::exec(std::string_view sql) {
    // sqlite3_exec needs a terminating null, which a string_view doesn't promise.
    const std::string text(sql);
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite3_extended_errcode(db_), "SQL");
    return std::nullopt;
}

Error Database::fail(int code, std::string_view what) {
    if (failure_) *failure_ = failureOf(code);
    return dbError(db_, code, what);
}

Result<int> Database::userVersion() {
    auto st = prepare("PRAGMA user_version");
    if (!st) return st.error();
    auto row = st.value().step();
    if (!row) return row.error();
    return row.value() ? static_cast<int>(st.value().columnInt(0)) : 0;
}

// The stored version is the number of steps already applied: at version 2 with four steps,
// steps[2] and steps[3] run and the version becomes 4. Steps may therefore only be appended, never
// reordered or removed. The version is read under the write lock, so two processes can't both
// apply a step, and an early return rolls back the steps and the version together. A step must not
// begin or commit a transaction itself.
MaybeError Database::migrate(const std::vector<std::string_view>& steps) {
    auto tx = Transaction::begin(*this);
    if (!tx) return tx.error();
    auto version = userVersion();
    if (!version) return version.error();
    const int from = version.value();
    if (from > static_cast<int>(steps.size())) {
        return Error(fmt::format("数据库版本 {} 比程序所知的 {} 新", from, steps.size()));
    }
    if (from == static_cast<int>(steps.size())) return std::nullopt;  // the rollback changes nothing
    for (std::size_t i = static_cast<std::size_t>(from); i < steps.size(); ++i) {
        if (auto err = exec(steps[i])) return err;
    }
    // A pragma takes no parameters; the number is ours, not outside input.
    if (auto err = exec(fmt::format("PRAGMA user_version = {}", steps.size()))) return err;
    return tx.value().commit();
}

std::int64_t Database::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

int Database::changes() const { return sqlite3_changes(db_); }


// Transaction

Result<Transaction> Transaction::begin(Database& db) {
    // IMMEDIATE takes the write lock now, so a competing writer shows up here and not at a later
    // write. The transaction keeps a pointer to db, which must outlive it and stay in place.
    if (auto err = db.exec("BEGIN IMMEDIATE")) return *err;
    return Transaction(&db);
}

Transaction::~Transaction() {
    // db_ is null after a successful commit, so only an unfinished transaction rolls back.
    if (db_) (void)db_->exec("ROLLBACK");
}

MaybeError Transaction::commit() {
    if (!db_) return Error("transaction already finished");
    if (auto err = db_->exec("COMMIT")) return err;  // still open: the destructor rolls back
    db_ = nullptr;
    return std::nullopt;
}

}  // namespace vellumo::store
