#pragma once

// Shared pieces of the behaviour tests: a window built on a temporary home
// with scripted dialogs, its buttons and entries found by their texts, a
// record of every status text, and jobs held running until the test lets go.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "index/kestrum_db.h"
#include "tests/support/temp_files.h"
#include "tests/window/scripted_dialogs.h"
#include "window/detail_pane.h"
#include "window/item_table.h"
#include "window/item_table_model.h"
#include "window/job_area.h"
#include "window/quillfen_app.h"
#include "window/sidebar.h"

namespace window_test {

using namespace kestrum::window;

namespace fs = std::filesystem;

using quillfen_test::read_file;
using quillfen_test::write_file;

// The shared temporary folder, its path at hand as a member.
struct TempDir : quillfen_test::TempDir {
  const std::string path = quillfen_test::TempDir::path();
};

// Sets an environment variable for the scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : _name(name) {
    if (const char* old = getenv(name))
      _old = old;
    set(value);
  }
  ~ScopedEnv() { set(_old); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(_name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(_name.c_str());
    }
  }
  std::string _name;
  std::optional<std::string> _old;
};

// Changes the working directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : _old(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() {
    std::error_code ignored;
    fs::current_path(_old, ignored);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path _old;
};

inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Bytes that differ from file to file, so that digests differ too.
inline std::string sample_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 31 + seed * 7) % 251);
  return bytes;
}

// Runs SQL on a database file with SQLite directly, bypassing the index code.
inline void run_sql(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  const std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// A job that blocks in its operation until release() (or the end of the scope).
class HeldJob {
 public:
  HeldJob() : _gate(_release.get_future().share()) {}
  ~HeldJob() { release(); }
  HeldJob(const HeldJob&) = delete;
  HeldJob& operator=(const HeldJob&) = delete;

  // Starts the job through the window's job controller.
  void start(QuillfenApp& app, const QString& label = "Holding...") {
    app.run_job(
        label,
        [gate = _gate](const kestrum::ProgressFn&, const kestrum::CancelToken&) -> JobResult {
          gate.wait();
          return std::int64_t{0};
        });
  }
  void release() {
    if (!_released)
      _release.set_value();
    _released = true;
  }
  std::shared_future<void> gate() const { return _gate; }

 private:
  std::promise<void> _release;
  std::shared_future<void> _gate;
  bool _released = false;
};

// The base of the behaviour tests: HOME is a temporary directory (so the
// default root is {home}/Quillfen), dialogs come from a script.
class WindowTest : public ::testing::Test {
 protected:
  static constexpr int kJobTimeoutMs = 60000;

  // Builds the window; dialogs the construction shows must be expected first.
  void open_window() {
    app = std::make_unique<QuillfenApp>(dialogs);
    QObject::connect(app->job_area().status(), &BoundText::changed,
                     [this](const QString& text) { statuses << text; });
  }

  void TearDown() override {
    for (auto& held : held_jobs)
      held->release();
    if (app)
      wait_until([this] { return !app->jobs().running(); });
    app.reset();
  }

  QPushButton* button(const QString& text) const {
    auto* found = app->findChild<QPushButton*>(text);
    if (!found) {
      for (auto* candidate : app->findChildren<QPushButton*>()) {
        if (candidate->text() == text)
          found = candidate;
      }
    }
    EXPECT_NE(found, nullptr) << "no button " << text.toStdString();
    return found;
  }
  void click(const QString& text) const {
    if (auto* found = button(text))
      QTest::mouseClick(found, Qt::LeftButton);
  }
  // Triggers the item menu's action `text` as choosing it would, enabled or not.
  void trigger_item_action(const QString& text) const {
    for (QAction* action : app->item_menu()->actions()) {
      if (action->text() == text) {
        emit action->triggered();
        return;
      }
    }
    ADD_FAILURE() << "no item action " << text.toStdString();
  }

  // The entry under the sidebar caption `caption` ("Local ISO", "Split Size MB", ...).
  QLineEdit* entry(const QString& caption) const {
    auto* found = app->findChild<QLineEdit*>(caption);
    EXPECT_NE(found, nullptr) << "no entry " << caption.toStdString();
    return found;
  }
  void type(const QString& caption, const QString& text) const {
    if (auto* found = entry(caption)) {
      found->clear();
      found->setText(text);
    }
  }

  // Processes events until `done` holds; false after the time-out.
  template <typename Predicate>
  bool wait_until(Predicate done, int timeout_ms = kJobTimeoutMs) {
    return QTest::qWaitFor(done, timeout_ms);
  }
  // Waits until the job started last has ended and the poll has reported it
  // (its Cancel button hidden again).
  bool wait_for_job_reported(int timeout_ms = kJobTimeoutMs) {
    return wait_until(
        [&] { return !app->jobs().running() && app->job_area().cancel_button()->isHidden(); },
        timeout_ms);
  }
  // Waits until the status line shows `text`.
  bool wait_for_status(const QString& text, int timeout_ms = kJobTimeoutMs) {
    return wait_until([&] { return app->job_area().status()->get() == text; }, timeout_ms);
  }

  QString status() const { return app->job_area().status()->get(); }
  int rows() const { return app->item_table()->rows()->rowCount(); }
  QString cell(int row, int column, int role = Qt::DisplayRole) const {
    return app->item_table()->rows()->index(row, column).data(role).toString();
  }
  // The ID cell of the selected row, or an empty text without a selection.
  QString selected_id() const {
    const auto row = app->item_table()->selected_row();
    return row ? cell(*row, 0) : QString();
  }
  // Selects the table row that shows item `id`.
  void select_item(std::int64_t id) const {
    for (int row = 0; row < rows(); ++row) {
      if (cell(row, 0) == QString::number(id)) {
        app->item_table()->select_row(row);
        return;
      }
    }
    ADD_FAILURE() << "no row for item " << id;
  }

  // The root the window starts with.
  std::string default_root() const { return home.path + "/Quillfen"; }

  // Records an item straight into the current index, with `parts` when given.
  std::int64_t add_item(const std::string& name, std::optional<std::string> category,
                        const std::string& digest,
                        const std::vector<kestrum::PartRecord>& parts = {}) {
    kestrum::ItemPayload payload(name, default_root() + "/isos/" + name,
                                 parts.empty() ? "direct" : "split", 5242880);
    payload.category = std::move(category);
    payload.sha256 = digest;
    payload.original_path = "/media/" + name;
    if (!parts.empty()) {
      payload.stored_path = default_root() + "/shards/" + name;
      payload.split_size_mb = 2000;
      payload.part_count = static_cast<std::int64_t>(parts.size());
    }
    return index()->add_item_with_parts(payload, parts);
  }

  // The path of the open archive's index file (a test that opens it with
  // SQLite itself needs no index object for it).
  std::string index_path() const {
    const kestrum::window::CurrentArchive archive = app->current();
    EXPECT_TRUE(archive.archive) << "no archive is open";
    return archive.paths ? archive.paths->db : std::string();
  }

  // The current archive's index, on a connection of the test's own as
  // another process would open it; null before an archive is open.
  std::shared_ptr<const kestrum::KestrumDB> index() const {
    const kestrum::window::CurrentArchive archive = app->current();
    return archive.archive ? std::make_shared<const kestrum::KestrumDB>(archive.paths->db)
                           : nullptr;
  }

  TempDir home;
  ScopedEnv home_env{"HOME", home.path};
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::unique_ptr<QuillfenApp> app;
  QStringList statuses;
  std::vector<std::unique_ptr<HeldJob>> held_jobs;

  HeldJob& hold_job(const QString& label = "Holding...") {
    held_jobs.push_back(std::make_unique<HeldJob>());
    held_jobs.back()->start(*app, label);
    return *held_jobs.back();
  }
};

inline const std::string kDigestA(64, 'a');
inline const std::string kDigestB =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A list row as the index gives it, for filling the table directly.
inline kestrum::ListRow list_row(std::int64_t id, const std::string& name = "image.iso") {
  kestrum::ListRow row;
  row.id = id;
  row.name = name;
  row.storage_mode = "direct";
  row.category = "linux";
  row.file_size = 1073741824;
  row.sha256 = kDigestB;
  row.stored_path = "/archive/isos/" + name;
  row.updated_at = "2024-05-01T12:34:56Z";
  return row;
}

}  // namespace window_test
