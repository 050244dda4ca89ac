#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace quillfen_test {

// A second connection that holds the index's write lock from construction
// until released: readers go on, a writer waits for it (as long as its busy
// timeout).
class IndexLock {
 public:
  explicit IndexLock(const std::string& db_path) {
    EXPECT_EQ(sqlite3_open(db_path.c_str(), &_db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~IndexLock() { sqlite3_close(_db); }
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;

  // Runs `sql` inside the held transaction and commits it.
  void commit_with(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(_db, (sql + "; COMMIT").c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(_db);
  }
  void release() { EXPECT_EQ(sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK); }

 private:
  sqlite3* _db = nullptr;
};

}  // namespace quillfen_test
