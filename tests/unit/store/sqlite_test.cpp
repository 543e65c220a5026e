// The SQLite wrapper: migrations, transactions, failure kinds, LIKE escaping.

#include <gtest/gtest.h>

#include "store/sqlite.h"
#include "support/test_env.h"

namespace vellumo::store {
namespace {

using vellumo::testing::TempDir;

// The table name is spliced in because SQLite can't bind identifiers, so pass only fixed names. A
// count(*) without GROUP BY yields one row even for an empty table, so a missing row means
// failure, not zero.
int count(Database& db, std::string_view table) {
    auto st = db.prepare(std::string("SELECT count(*) FROM ") + std::string(table));
    EXPECT_TRUE(st) << st.error().text();
    auto row = st.value().step();
    EXPECT_TRUE(row && row.value());
    return static_cast<int>(st.value().columnInt(0));
}

TEST(Sqlite, MigrationsRunOnceEachAndAFailedOneLeavesTheFileAsItWas) {
    TempDir dir;
    const std::string path = (dir / "m.db").string();
    const std::vector<std::string_view> two = {"CREATE TABLE a (x TEXT)", "CREATE TABLE b (y TEXT)"};
    {
        auto db = Database::open(path);
        ASSERT_TRUE(db) << db.error().text();
        // The result of migrate converts to true on error, hence ASSERT_FALSE for success. The
        // version equals the number of steps applied: one here, two after the next call.
        ASSERT_FALSE(db.value().migrate({two[0]}));
        EXPECT_EQ(db.value().userVersion().value(), 1);
    }
    auto db = Database::open(path);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db.value().migrate(two));  // only the second step runs: a would clash
    EXPECT_EQ(db.value().userVersion().value(), 2);
    ASSERT_FALSE(db.value().migrate(two));  // nothing left to do

    // A third step that fails half way: neither its first statement nor the version stay.
    auto err = db.value().migrate({two[0], two[1], "CREATE TABLE c (z TEXT); CREATE TABLE a (x TEXT)"});
    // Creating c succeeds, then a clashes with the table from the first step, so the error comes
    // after real work that has to be undone.
    ASSERT_TRUE(err);
    EXPECT_EQ(db.value().userVersion().value(), 2);
    // SQLite resolves table names while preparing, so a missing c shows up here without a step.
    auto c = db.value().prepare("SELECT * FROM c");
    EXPECT_FALSE(c);
    // A file from a newer program is refused, not rewritten.
    EXPECT_TRUE(db.value().migrate({two[0]}));
}

TEST(Sqlite, ATransactionNotCommittedIsRolledBack) {
    TempDir dir;
    auto db = Database::open((dir / "t.db").string());
    ASSERT_TRUE(db);
    ASSERT_FALSE(db.value().exec("CREATE TABLE t (x TEXT)"));
    {
        // Leaving the block without commit is what ends this transaction. The statement is
        // declared later, so it is destroyed before the transaction.
        auto tx = Transaction::begin(db.value());
        ASSERT_TRUE(tx);
        auto ins = db.value().prepare("INSERT INTO t VALUES (?)");
        ASSERT_TRUE(ins);
        ASSERT_FALSE(ins.value().bind(1, "dropped").run());
    }
    // The same connection would still see its own uncommitted row, so zero proves the rollback has
    // already happened.
    EXPECT_EQ(count(db.value(), "t"), 0);
    {
        auto tx = Transaction::begin(db.value());
        auto ins = db.value().prepare("INSERT INTO t VALUES (?)");
        ASSERT_FALSE(ins.value().bind(1, "kept").run());
        ASSERT_FALSE(tx.value().commit());
    }
    EXPECT_EQ(count(db.value(), "t"), 1);
}

TEST(Sqlite, ValuesAreBoundNeverSplicedIntoTheStatement) {
    TempDir dir;
    auto db = Database::open((dir / "b.db").string());
    ASSERT_FALSE(db.value().exec("CREATE TABLE t (x TEXT, y BLOB)"));
    const std::string hostile = "'); DROP TABLE t; --";
    // The explicit length matters: built from the bare literal, the string would end at the
    // leading zero byte and be empty.
    const std::string bytes("\0\xff\x01", 3);
    auto ins = db.value().prepare("INSERT INTO t VALUES (?, ?)");
    // Parameters are numbered from 1, while result columns below are numbered from 0.
    ASSERT_FALSE(ins.value().bind(1, hostile).bindBlob(2, bytes).run());
    auto sel = db.value().prepare("SELECT x, y FROM t");
    ASSERT_TRUE(sel.value().step().value());
    EXPECT_EQ(sel.value().columnText(0), hostile);
    EXPECT_EQ(sel.value().columnBlob(1), bytes);
}

// A database file can come from elsewhere: its views and triggers must not run functions with side
// effects (the application's own, which SQLite cannot know to be harmless).
TEST(Sqlite, TheFilesSchemaIsNotTrusted) {
    TempDir dir;
    auto db = Database::open((dir / "c.db").string());
    // This setting belongs to the connection, not the file, so it has to be in force on each open.
    auto st = db.value().prepare("PRAGMA trusted_schema");
    ASSERT_TRUE(st.value().step().value());
    EXPECT_EQ(st.value().columnInt(0), 0);
}

TEST(Sqlite, FailuresAreTold_DamagedFromBusy) {
    TempDir dir;
    const auto garbage = dir.write("garbage.db", std::string(4096, 'x'));
    auto db = Database::open(garbage.string());
    ASSERT_TRUE(db);  // nothing is read yet
    EXPECT_TRUE(db.value().exec("CREATE TABLE t (x)"));
    EXPECT_EQ(db.value().lastFailure(), Failure::Damaged);

    const std::string path = (dir / "busy.db").string();
    auto holder = Database::open(path);
    ASSERT_FALSE(holder.value().exec("CREATE TABLE t (x)"));
    // Nothing is written under this transaction, yet the other connection must be refused, so
    // begin has to take the write lock at once. A deferred one would hold no lock here.
    auto held = Transaction::begin(holder.value());
    ASSERT_TRUE(held);
    // A short wait keeps the test quick, since the lock is held until the end.
    auto other = Database::open(path, {.busyTimeoutMs = 50});
    EXPECT_TRUE(other.value().exec("BEGIN IMMEDIATE"));
    EXPECT_EQ(other.value().lastFailure(), Failure::Busy);
}

TEST(Sqlite, LikePatternsMatchTheirTextLiterally) {
    struct Case {
        const char* text;
        const char* query;
        bool match;
    };
    // Unescaped, "50%" would also match "500 off", and "a_b" would match "axb". The last case also
    // relies on LIKE ignoring ASCII case.
    const Case cases[] = {
        {"50% off", "50%", true}, {"500 off", "50%", false}, {"a_b", "a_b", true},
        {"axb", "a_b", false},    {"c:\\x", "\\x", true},    {"\\frac{a}{b}", "FRAC", true},
    };
    TempDir dir;
    auto db = Database::open((dir / "l.db").string());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.query);
        // SQLite's LIKE has no escape character unless one is named; the C++ literal passes a
        // single backslash.
        auto st = db.value().prepare("SELECT ? LIKE ? ESCAPE '\\'");
        // The outer percent signs are added after escaping, so they stay wildcards and the query
        // matches anywhere in the text.
        st.value().bind(1, c.text).bind(2, "%" + escapeLike(c.query) + "%");
        ASSERT_TRUE(st.value().step().value());
        EXPECT_EQ(st.value().columnInt(0) != 0, c.match);
    }
}

}  // namespace
}  // namespace vellumo::store
