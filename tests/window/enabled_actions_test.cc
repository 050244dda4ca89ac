// Commands that cannot run are disabled instead of answering with a dialog:
// the item commands while no row is selected, the commands that start a job
// while one runs.
#include <QAction>
#include <QMenu>
#include <QPushButton>

#include "tests/window/window_fixture.h"

namespace window_test {
namespace {

class EnabledActionsTest : public WindowTest {
 protected:
  bool action_enabled(const QString& text) const {
    for (QAction* action : app->item_menu()->actions()) {
      if (action->text() == text)
        return action->isEnabled();
    }
    ADD_FAILURE() << "no menu action " << text.toStdString();
    return false;
  }

  // Which of the commands are enabled now, as "name=0/1" texts in one list.
  QStringList state() const {
    QStringList out;
    for (const char* name :
         {"Ingest Local ISO", "Download + Ingest", "Refresh Index", "Verify Checksum",
          "Rebuild To Folder", "Open Kestrum Folder", "Initialize / Reload Kestrum"})
      out << QString(name) + "=" + (button(name)->isEnabled() ? "1" : "0");
    for (const QString& name :
         {QString("Verify Checksum"), QString::fromUtf8("Rebuild To Folder\u2026"),
          QString("Copy SHA-256"), QString("Show in Folder"), QString("Write to Drive..."),
          QString::fromUtf8("Remove Item\u2026"), QString("Verify All Items")})
      out << "menu " + name + "=" + (action_enabled(name) ? "1" : "0");
    return out;
  }

  static QStringList expected(const QString& bits) {
    const QStringList names = {"Ingest Local ISO",
                               "Download + Ingest",
                               "Refresh Index",
                               "Verify Checksum",
                               "Rebuild To Folder",
                               "Open Kestrum Folder",
                               "Initialize / Reload Kestrum",
                               "menu Verify Checksum",
                               QString::fromUtf8("menu Rebuild To Folder\u2026"),
                               "menu Copy SHA-256",
                               "menu Show in Folder",
                               "menu Write to Drive...",
                               QString::fromUtf8("menu Remove Item\u2026"),
                               "menu Verify All Items"};
    QStringList out;
    for (int i = 0; i < names.size(); ++i)
      out << names[i] + "=" + bits[i];
    return out;
  }
};

TEST_F(EnabledActionsTest, EachCommandIsEnabledExactlyWhenItCanRun) {
  open_window();
  const std::int64_t id = add_item("alpine.iso", "linux", kDigestA);
  click("Refresh Index");

  // Columns: ingest, download, refresh, verify, rebuild, open, reload, then the
  // menu's verify, rebuild, copy, show, write, remove, verify all.
  EXPECT_EQ(state(), expected("11100110000001")) << "nothing selected, no job";
  select_item(id);
  EXPECT_EQ(state(), expected("11111111111111")) << "selected, no job";

  HeldJob& held = hold_job();
  EXPECT_EQ(state(), expected("00100110011000")) << "selected, a job running";
  // Clicking a disabled command does nothing at all.
  const std::size_t calls = dialogs->calls().size();
  click("Verify Checksum");
  click("Ingest Local ISO");
  EXPECT_EQ(dialogs->calls().size(), calls);
  EXPECT_EQ(status(), "Holding...");

  held.release();
  ASSERT_TRUE(wait_for_job_reported());
  EXPECT_EQ(state(), expected("11111111111111")) << "selected, the job reported";

  // A refresh that drops the selected item leaves the item commands disabled.
  run_sql(index_path(), "DELETE FROM kestrum_items");
  click("Refresh Index");
  EXPECT_EQ(state(), expected("11100110000001")) << "the selected item gone";
}

}  // namespace
}  // namespace window_test
