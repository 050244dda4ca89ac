#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrum::window {

// Notices changes that other connections (another process, or a job of this
// one) commit to an index file: it keeps one read-only connection of its own
// and asks SQLite's data version, which moves with every such commit, a few
// times a second. An index file replaced by another (a recovered index)
// counts as a change, and the watch moves on to the new file. Interface
// thread only; `changed` runs there.
class IndexWatch : public QObject {
 public:
  IndexWatch(std::function<void()> changed, QObject* parent);
  ~IndexWatch() override;
  IndexWatch(const IndexWatch&) = delete;
  IndexWatch& operator=(const IndexWatch&) = delete;

  // Watches the index file at `db_path` from now on, instead of the one
  // before. Never throws: a file that cannot be opened is watched only for
  // its replacement.
  void watch(const std::string& db_path);

 private:
  // (Re)opens the connection on the file now at the watched path; without
  // one the watch waits for the file to be replaced.
  void _open();
  void _close();
  // The data version now, or nullopt when the file cannot be read at the moment.
  std::optional<std::int64_t> _version() const;
  void _check();

  std::function<void()> _changed;
  QTimer _timer;
  sqlite3* _db = nullptr;
  sqlite3_stmt* _query = nullptr;
  std::optional<std::int64_t> _seen;
  std::string _path;
  // The watched file's identity (device and inode), to notice its replacement.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> _file;
};

}  // namespace kestrum::window
