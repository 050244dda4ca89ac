/*
 * Checks the SQLite wrapper: transactions, error messages, and statements that are bound, stepped
 * and reset. Each test gets a new database file with one table, created through a raw connection
 * that is closed before the wrapper opens the file. Results are read back either through a raw
 * connection, which sees only committed data, or through the wrapper itself.
 */
#include "index/sqlite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "archive/errors.h"
#include "tests/index/raw_db.h"

namespace kestrum::sqlite {
namespace {

using testing::RawDb;
using testing::TempDir;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override { RawDb(path).exec("CREATE TABLE t (a INTEGER, b TEXT NOT NULL)"); }

  TempDir dir;
  // Initialized from dir, so it must stay declared after it.
  std::string path = dir.file("scratch.sqlite");
};

TEST_F(SqliteTest, TransactionKeepsOnlyWhatIsCommitted) {
  // Both passes share one table, so the uncommitted one goes first: it must leave 0 rows, and the
  // committed one then makes 1.
  for (const bool commit : {false, true}) {
    {
      Connection db(path);
      Transaction transaction(db);
      EXPECT_TRUE(db.in_transaction());
      db.exec("INSERT INTO t VALUES (1, 'x')");
      if (commit) {
        transaction.commit();
        EXPECT_FALSE(db.in_transaction());
      }
    }
    EXPECT_EQ(RawDb(path).count("t"), commit ? 1 : 0) << "commit " << commit;
  }
}

TEST_F(SqliteTest, TransactionRolledBackBeforeTheConnectionCloses) {
  Connection db(path);
  {
    Transaction transaction(db);
    db.exec("INSERT INTO t VALUES (1, 'x')");
  }
  // The connection is still open, so the rollback can only come from the end of the transaction
  // object. Counting on this same connection would also show a row that was still pending.
  EXPECT_FALSE(db.in_transaction());
  Statement count(db, "SELECT count(*) FROM t");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.int64_column(0), 0);
}

TEST_F(SqliteTest, FailuresCarrySqliteMessages) {
  Connection db(path);
  // Catches KestrumError alone; any other exception type escapes and fails the test.
  const auto message_of = [](auto&& operation) -> std::string {
    try {
      operation();
    } catch (const KestrumError& error) {
      return error.what();
    }
    return "no error";
  };
  EXPECT_EQ(message_of([&] { Statement(db, "SELEC 1"); }), "near \"SELEC\": syntax error");
  EXPECT_EQ(message_of([&] { db.exec("INSERT INTO missing VALUES (1)"); }),
            "no such table: missing");
  // Parameters count from 1, so index 3 is past the two in this statement.
  EXPECT_EQ(message_of([&] {
              Statement insert(db, "INSERT INTO t VALUES (?, ?)");
              insert.bind(3, std::int64_t{1});
            }),
            "column index out of range");
  EXPECT_EQ(message_of([&] {
              Statement insert(db, "INSERT INTO t VALUES (?, ?)");
              insert.bind(1, std::int64_t{1});
              // An empty optional binds NULL, which column b forbids; the constraint fails when
              // the statement is stepped, not at the bind.
              insert.bind(2, std::optional<std::string>());
              insert.step();
            }),
            "NOT NULL constraint failed: t.b");
  EXPECT_EQ(message_of([&] { Transaction(db).commit(); }), "no error");
  EXPECT_EQ(message_of([&] { db.exec("COMMIT"); }), "cannot commit - no transaction is active");
}

TEST_F(SqliteTest, ResetStatementRunsAgainWithNewValues) {
  Connection db(path);
  Statement insert(db, "INSERT INTO t VALUES (?, ?)");
  insert.bind(1, std::int64_t{1});
  insert.bind(2, std::string("one"));
  EXPECT_FALSE(insert.step());
  insert.reset();
  // Values from the previous run are cleared, not carried over.
  insert.bind(2, std::string("two"));
  // Parameter 1 was not bound again after the reset, so this row gets NULL in column a.
  EXPECT_FALSE(insert.step());
  EXPECT_EQ(db.last_insert_rowid(), 2);

  Statement query(db, "SELECT a, b FROM t ORDER BY rowid");
  ASSERT_TRUE(query.step());
  EXPECT_EQ(query.optional_int64_column(0), 1);
  EXPECT_EQ(query.text_column(1), "one");
  ASSERT_TRUE(query.step());
  EXPECT_EQ(query.optional_int64_column(0), std::nullopt);
  // A NULL reads as 0 here, so only the optional variant can tell it from a stored 0.
  EXPECT_EQ(query.int64_column(0), 0);
  EXPECT_EQ(query.optional_text_column(1), "two");
  EXPECT_FALSE(query.step());
}

}  // namespace
}  // namespace kestrum::sqlite
