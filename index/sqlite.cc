#include "index/sqlite.h"

#include <sqlite3.h>

#include "archive/errors.h"

namespace kestrum::sqlite {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The kind of failure an SQLite result code stands for.
ErrorKind kind_of(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::busy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ErrorKind::corrupt;
    default:
      return ErrorKind::failed;
  }
}

}  // namespace

Connection::Connection(const std::string& path, Access access) {
  // A connection stays on one thread, so SQLite need not lock it on every
  // call (a bulk read makes millions of them).
  const int flags = access == Access::read_only ? SQLITE_OPEN_READONLY
                                                : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(path.c_str(), &_db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; it carries
    // the message and must still be closed.
    std::string message = _db != nullptr ? sqlite3_errmsg(_db) : sqlite3_errstr(rc);
    sqlite3_close(_db);
    _db = nullptr;
    throw KestrumError(message, kind_of(rc));
  }
  if (sqlite3_busy_timeout(_db, access == Access::read_only ? 0 : kBusyTimeoutMs) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(_db);
    sqlite3_close(_db);
    _db = nullptr;
    throw KestrumError(message);
  }
}

Connection::~Connection() {
  // Every statement is finalized before its connection goes, so this closes.
  sqlite3_close(_db);
}

void Connection::exec(const char* sql) {
  if (sqlite3_exec(_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail();
  }
}

void Connection::exec_unless_read_only(const char* sql) {
  const int rc = sqlite3_exec(_db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_READONLY)
    fail();
}

void Connection::create_index(const char* sql) {
  const int rc = sqlite3_exec(_db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_READONLY && rc != SQLITE_ERROR)
    fail();
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(_db);
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(_db) == 0;
}

void Connection::fail() const {
  throw KestrumError(sqlite3_errmsg(_db), kind_of(sqlite3_extended_errcode(_db)));
}

Statement::Statement(Connection& connection, std::string_view sql) : _connection(connection) {
  check(sqlite3_prepare_v2(_connection.handle(), sql.data(), static_cast<int>(sql.size()), &_stmt,
                           nullptr));
}

Statement::~Statement() {
  sqlite3_finalize(_stmt);
}

void Statement::bind(int index, const std::string& value) {
  check(
      sqlite3_bind_text64(_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(_stmt, index, value));
}

void Statement::bind(int index, const std::optional<std::string>& value) {
  if (value) {
    bind(index, *value);
  } else {
    check(sqlite3_bind_null(_stmt, index));
  }
}

void Statement::bind(int index, const std::optional<std::int64_t>& value) {
  if (value) {
    bind(index, *value);
  } else {
    check(sqlite3_bind_null(_stmt, index));
  }
}

bool Statement::step() {
  const int rc = sqlite3_step(_stmt);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  _connection.fail();
}

void Statement::reset() {
  // The outcome of the previous run was already reported by step().
  sqlite3_reset(_stmt);
  check(sqlite3_clear_bindings(_stmt));
}

std::int64_t Statement::int64_column(int column) const {
  return sqlite3_column_int64(_stmt, column);
}

std::optional<std::int64_t> Statement::optional_int64_column(int column) const {
  if (sqlite3_column_type(_stmt, column) == SQLITE_NULL) {
    return std::nullopt;
  }
  return sqlite3_column_int64(_stmt, column);
}

std::string Statement::text_column(int column) const {
  // Ask for the text before its length, as SQLite requires.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, column));
  if (text == nullptr) {
    return {};
  }
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(_stmt, column)));
}

std::optional<std::string> Statement::optional_text_column(int column) const {
  if (sqlite3_column_type(_stmt, column) == SQLITE_NULL) {
    return std::nullopt;
  }
  return text_column(column);
}

void Statement::text_column_into(int column, std::string& into) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, column));
  if (text == nullptr) {
    into.clear();
    return;
  }
  into.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(_stmt, column)));
}

void Statement::optional_text_column_into(int column, std::optional<std::string>& into) const {
  if (sqlite3_column_type(_stmt, column) == SQLITE_NULL) {
    into.reset();
    return;
  }
  text_column_into(column, into ? *into : into.emplace());
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) {
    _connection.fail();
  }
}

Transaction::Transaction(Connection& connection, Begin begin) : _connection(connection) {
  _connection.exec(begin == Begin::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  // Some failures end the transaction inside SQLite already; roll back only
  // what is still open. A failed rollback has nothing left to report to.
  if (!_committed && _connection.in_transaction()) {
    sqlite3_exec(_connection.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Transaction::commit() {
  _connection.exec("COMMIT");
  _committed = true;
}

}  // namespace kestrum::sqlite
