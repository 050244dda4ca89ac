/*
 * Gives tests a scratch directory that lives as long as its object, whole-file reads and writes,
 * and an SQLite connection of their own. A test usually takes a path from the directory, lets the
 * code under test work on that file, then opens it again here to check or alter what is on disk.
 * Failures are thrown as std::runtime_error, so a broken setup ends the test instead of passing
 * unnoticed.
 */
#pragma once

// Test-side helpers: a scratch directory, file snapshots, and a plain SQLite
// connection that inspects or locks an index file behind the index's back.

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillfen-idx-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable string; afterwards
    // it holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Flushing here brings out a failed write, such as on a full disk, which the stream's destructor
  // would swallow.
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + path);
  }
}

// A connection with no busy timeout, so that it never waits for the index.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      // SQLite hands back a handle even when opening fails. The message belongs to it, so it is
      // copied before the close, and the close is needed because a throwing constructor never
      // reaches the destructor.
      std::string message = sqlite3_errmsg(db_);
      sqlite3_close(db_);
      throw std::runtime_error(message);
    }
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_) + (": " + sql));
    }
  }

  // Every row of a query, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_) + (": " + sql));
    }
    std::vector<std::vector<std::string>> result;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        // The length is asked for after the text, so it counts the converted bytes, and embedded
        // zero bytes survive.
        row.push_back(text == nullptr ? "NULL" : std::string(text, sqlite3_column_bytes(stmt, i)));
      }
      result.push_back(std::move(row));
    }
    // Finalized before the check so that the throw leaks no statement; the connection still holds
    // the step's error.
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
      throw std::runtime_error(sqlite3_errmsg(db_) + (": " + sql));
    }
    return result;
  }

  std::int64_t count(const std::string& table) {
    // The argument is pasted after FROM, so it may carry a condition: "t WHERE a = 1" counts only
    // those rows.
    return std::stoll(rows("SELECT count(*) FROM " + table).at(0).at(0));
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace kestrum::testing
