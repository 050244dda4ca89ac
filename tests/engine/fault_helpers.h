#pragma once

// Faults provoked for real (an operation in a child process under a file-size
// limit, or killed part-way) and the checks of what must hold in an archive
// afterwards.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include "archive/layout.h"
#include "engine/kestrum_archive.h"
#include "index/kestrum_db.h"
#include "tests/engine/engine_fixture.h"

namespace kestrum::engine_test {

// How a child process ended.
struct ChildOutcome {
  std::string message;  // what the operation threw; "" when it returned
  bool exited = false;  // ended through _exit rather than a signal
  int signal = 0;       // the signal that ended it, when not `exited`
};

// Runs `prepare` and then `operation` in a forked child and reports how it
// ended; a failure of the operation comes back as its message. With
// `kill_after`, the parent sends SIGKILL once that much time has passed
// (the child may have finished by then).
inline ChildOutcome run_in_child(const std::function<void()>& prepare,
                                 const std::function<void()>& operation,
                                 std::optional<std::chrono::microseconds> kill_after = {}) {
  ChildOutcome outcome;
  int channel[2];
  if (::pipe(channel) != 0) {
    ADD_FAILURE() << "pipe failed";
    return outcome;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return outcome;
  }
  if (child == 0) {
    ::close(channel[0]);
    std::string message;
    try {
      if (prepare)
        prepare();
      operation();
    } catch (const std::exception& error) {
      message = error.what();
      if (message.empty())
        message = "(empty message)";
    }
    [[maybe_unused]] const auto put = ::write(channel[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  if (kill_after) {
    std::this_thread::sleep_for(*kill_after);
    ::kill(child, SIGKILL);
  }
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(channel[0], buffer, sizeof buffer)) > 0)
    outcome.message.append(buffer, static_cast<std::size_t>(got));
  ::close(channel[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  outcome.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return outcome;
}

// A `prepare` for run_in_child: no file may grow beyond `limit` bytes, and a
// write past it fails with EFBIG instead of raising SIGXFSZ.
inline std::function<void()> file_size_limit(std::int64_t limit) {
  return [limit] {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit cap = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0)
      throw std::runtime_error("setrlimit failed");
  };
}

// A progress callback that kills its own process once `fraction` of the
// operation's bytes are done.
inline ProgressFn kill_at(double fraction) {
  return [fraction](const Progress& p) {
    if (p.total > 0 && static_cast<double>(p.done) >= fraction * static_cast<double>(p.total))
      ::raise(SIGKILL);
  };
}

// One entry under a folder, compared whole: its kind, size, modification
// time and (for a file) every byte.
struct EntryState {
  mode_t kind = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string bytes;
  bool operator==(const EntryState&) const = default;
};

inline void PrintTo(const EntryState& state, std::ostream* out) {
  *out << "{kind " << std::oct << state.kind << std::dec << ", " << state.size << " bytes, mtime "
       << state.mtime_ns << "}";
}

// Every entry below `folder` (index file, journal and log included), to show
// that an operation changed nothing. Entries for which `skip` holds, and
// everything below them, are left out.
inline std::map<std::string, EntryState> content_snapshot(
    const std::string& folder, const std::function<bool(const std::string&)>& skip = {}) {
  std::map<std::string, EntryState> snapshot;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string path = it->path().string();
    if (skip && skip(path)) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(path.c_str(), &st);
    EntryState state;
    state.kind = st.st_mode & S_IFMT;
    state.size = st.st_size;
    state.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode))
      state.bytes = read_file(path);
    snapshot[path] = std::move(state);
  }
  return snapshot;
}

// The result of PRAGMA integrity_check on the index file ("ok" when sound),
// or SQLite's message when it cannot be run.
inline std::string integrity_check(const std::string& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return message;
  }
  sqlite3_busy_timeout(db, 5000);
  std::string result;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (!result.empty())
        result += "\n";
      result += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
  } else {
    result = sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return result;
}

// What must hold in the archive at `root` after any fault: it opens as the
// window opens it, its index passes integrity_check, every item it lists has
// all its parts and verifies, and every item of `earlier` (id and image) is
// still listed and rebuilds byte for byte (into a folder under `scratch`).
inline void expect_archive_sound(const std::string& root,
                                 const std::map<std::int64_t, std::string>& earlier,
                                 const std::string& scratch) {
  auto paths = std::make_shared<KestrumPaths>(root);
  std::shared_ptr<KestrumDB> db;
  try {
    paths->ensure();
    db = std::make_shared<KestrumDB>(paths->db);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "the archive does not open: " << error.what();
    return;
  }
  EXPECT_EQ(integrity_check(paths->db), "ok");
  const KestrumArchive engine(paths, db, {});

  std::map<std::int64_t, bool> listed;
  for (const ListRow& row : db->list_items()) {
    listed[row.id] = true;
    const auto item = db->get_item(row.id);
    ASSERT_TRUE(item.has_value()) << row.id;
    const auto parts = db->get_parts(row.id);
    EXPECT_EQ(static_cast<std::int64_t>(parts.size()), item->part_count.value_or(0))
        << "item " << row.id << " is recorded without all its parts";
    try {
      EXPECT_TRUE(engine.verify_item(row.id).match) << "item " << row.id << " " << row.name;
    } catch (const std::exception& error) {
      ADD_FAILURE() << "item " << row.id << " does not verify: " << error.what();
    }
  }
  for (const auto& [id, image] : earlier) {
    EXPECT_TRUE(listed.count(id)) << "earlier item " << id << " is gone";
    const std::string out = scratch + "/rebuilt-" + std::to_string(id);
    try {
      EXPECT_EQ(read_file(engine.rebuild_item(id, out)), image) << "earlier item " << id;
    } catch (const std::exception& error) {
      ADD_FAILURE() << "earlier item " << id << " does not rebuild: " << error.what();
    }
    std::error_code ignored;
    std::filesystem::remove_all(out, ignored);
  }
}

}  // namespace kestrum::engine_test
