#pragma once
// SQLite behind small RAII types: a connection, prepared statements, transactions, and numbered
// schema migrations. Every value reaches SQL as a bound parameter, never as text spliced into it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vellumo::store {

// What went wrong, so callers can tell a file to set aside from a passing problem.
enum class Failure { None, Busy, Damaged, Other };

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters from 1, as in SQL's "?".
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bindBlob(int index, std::string_view bytes);
    Statement& bindNull(int index);

    // True while there is a row to read; false when done. On error, the connection's lastFailure() tells its kind.
    Result<bool> step();
    // step() until done, for statements without rows.
    MaybeError run();
    // Ready to run again with new parameters.
    void reset();

    std::int64_t columnInt(int col) const;
    std::string columnText(int col) const;
    std::string columnBlob(int col) const;
    bool columnIsNull(int col) const;

private:
    friend class Database;
    Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<Failure> failure)
        : stmt_(stmt), db_(db), failure_(std::move(failure)) {}
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    std::shared_ptr<Failure> failure_;  // the connection's, shared
};

struct OpenOptions {
    // How long a call waits for another connection's lock before it fails as busy.
    int busyTimeoutMs = 5000;
    bool create = true;
};

class Database {
public:
    Database() = default;
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Opens (and by default creates) the file. SQLite reads nothing yet: a damaged file shows at the
    // first statement.
    static Result<Database> open(const std::string& path, const OpenOptions& options = {});

    bool isOpen() const { return db_ != nullptr; }
    Result<Statement> prepare(std::string_view sql);
    // Runs statements without parameters (may be several, separated by ';').
    MaybeError exec(std::string_view sql);
    // The schema version (PRAGMA user_version).
    Result<int> userVersion();
    // Brings the schema from its version up to steps.size(): step i moves version i to i+1. All
    // steps needed run in one transaction, so a failed migration leaves the file as it was.
    MaybeError migrate(const std::vector<std::string_view>& steps);

    std::int64_t lastInsertRowId() const;
    // Rows changed by the last statement.
    int changes() const;
    // The kind of the latest failure of any call on this connection or its statements; later
    // successes keep it (a rollback after a failure must not hide why), resetFailure() forgets it.
    Failure lastFailure() const { return failure_ ? *failure_ : Failure::Other; }
    void resetFailure() {
        if (failure_) *failure_ = Failure::None;
    }

private:
    explicit Database(sqlite3* db) : db_(db), failure_(std::make_shared<Failure>(Failure::None)) {}
    Error fail(int code, std::string_view what);
    sqlite3* db_ = nullptr;
    std::shared_ptr<Failure> failure_;
};

// BEGIN IMMEDIATE at construction (the write lock taken up front, so a busy database fails here
// and not half way), ROLLBACK at destruction unless commit() succeeded.
class Transaction {
public:
    static Result<Transaction> begin(Database& db);
    Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();
    MaybeError commit();

private:
    explicit Transaction(Database* db) : db_(db) {}
    Database* db_ = nullptr;
};

// The kind of a SQLite result code (primary or extended).
Failure failureOf(int code);

// "%" "_" and the escape character itself escaped with "\", for LIKE ... ESCAPE '\'.
std::string escapeLike(std::string_view text);

}  // namespace vellumo::store
