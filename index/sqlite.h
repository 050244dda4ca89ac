#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

// Thin RAII owners for the SQLite C API. Every failure throws KestrumError
// carrying SQLite's own message for the connection, of kind busy for a lock
// held past the busy timeout, corrupt for a damaged file or one that is no
// database.
namespace kestrum::sqlite {

// One open database connection with a 5-second busy timeout; closed on
// destruction. Not shared between threads.
// How a connection opens its file: for reading and writing, created when
// missing, waiting up to five seconds for another's lock; or only for
// reading, never created, and never waiting.
enum class Access { read_write, read_only };

class Connection {
 public:
  // Opens the file at `path` as `access` says. Throws when it cannot be
  // opened.
  explicit Connection(const std::string& path, Access access = Access::read_write);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement that takes no parameters and returns no rows.
  void exec(const char* sql);

  // As exec, except that a database that can only be read is no failure:
  // for schema additions that the database works without.
  void exec_unless_read_only(const char* sql);

  // Runs a CREATE INDEX statement. An index only speeds queries up, so one
  // that cannot be made (the database can only be read, or the table lacks
  // the columns) is left missing; any other failure throws.
  void create_index(const char* sql);

  // The row id of the most recent successful insert on this connection.
  std::int64_t last_insert_rowid() const;

  // True while a transaction is open on this connection.
  bool in_transaction() const;

  // Throws KestrumError with the connection's current error message.
  [[noreturn]] void fail() const;

  sqlite3* handle() const { return _db; }

 private:
  sqlite3* _db = nullptr;
};

// One prepared statement with positional parameters (1-based) and result
// columns (0-based); finalized on destruction. Must not outlive its connection.
class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const std::string& value);
  void bind(int index, std::int64_t value);
  // An optional without a value binds NULL.
  void bind(int index, const std::optional<std::string>& value);
  void bind(int index, const std::optional<std::int64_t>& value);

  // Advances to the next result row: true when a row is ready, false when the
  // statement has finished.
  bool step();

  // Makes the statement ready to run again with fresh parameters.
  void reset();

  // The value of a column; the plain forms read NULL as 0 and "".
  std::int64_t int64_column(int column) const;
  std::optional<std::int64_t> optional_int64_column(int column) const;
  std::string text_column(int column) const;
  std::optional<std::string> optional_text_column(int column) const;
  // The same into `into`, whose room is used again: for rows read in bulk.
  void text_column_into(int column, std::string& into) const;
  void optional_text_column_into(int column, std::optional<std::string>& into) const;

 private:
  void check(int rc) const;

  Connection& _connection;
  sqlite3_stmt* _stmt = nullptr;
};

// When a transaction takes the write lock: at its first write (deferred), or
// at once (immediate), so that what it reads first cannot change before it
// writes.
enum class Begin { deferred, immediate };

// A transaction: begun on construction, rolled back on destruction unless
// commit() succeeded. An immediate one waits for the write lock as long as
// the busy timeout.
class Transaction {
 public:
  explicit Transaction(Connection& connection, Begin begin = Begin::deferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Connection& _connection;
  bool _committed = false;
};

}  // namespace kestrum::sqlite
