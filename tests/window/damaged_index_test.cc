// Starting on an archive whose index file is damaged: the window shows
// SQLite's message, leaves the file as it is, and runs on.
#include "tests/support/damaged_index.h"
#include "tests/window/window_fixture.h"

namespace window_test {
namespace {

using DamagedIndexTest = WindowTest;

TEST_F(DamagedIndexTest, StartUpShowsSqlitesMessageLeavesTheFileAndRunsOn) {
  const std::string index = default_root() + "/kestrum.sqlite";
  for (const quillfen_test::IndexDamage& c : quillfen_test::index_damages()) {
    SCOPED_TRACE(c.label);
    const QString message = QString::fromStdString(c.message);
    fs::remove_all(default_root());
    fs::create_directories(default_root());
    // An index of several pages.
    std::vector<kestrum::PartRecord> parts;
    for (int i = 0; i < 60; ++i)
      parts.push_back({"p" + std::to_string(i), std::string(200, 'p'), i});
    kestrum::KestrumDB(index).add_item_with_parts(
        kestrum::ItemPayload("rows.iso", default_root() + "/shards/rows", "split", 60), parts);
    c.apply(index);
    const std::string damaged = read_file(index);

    dialogs = std::make_shared<ScriptedDialogs>();
    dialogs->expect_error();
    open_window();

    ASSERT_EQ(dialogs->calls().size(), 1u);
    EXPECT_EQ(dialogs->calls()[0].title, "Quillfen");
    EXPECT_EQ(dialogs->calls()[0].text, message);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(read_file(index), damaged);

    // The window runs on: reloading the root tells again, refreshing with no
    // index open does nothing, and another root opens.
    dialogs->expect_error(message);
    click("Initialize / Reload Kestrum");
    click("Refresh Index");
    EXPECT_EQ(dialogs->calls().size(), 2u);
    EXPECT_EQ(read_file(index), damaged);
    TempDir other;
    type("Kestrum Path", QString::fromStdString(other.path));
    click("Initialize / Reload Kestrum");
    EXPECT_EQ(status(), "Index refreshed");
    EXPECT_EQ(app->current().paths->base, other.path);
    EXPECT_EQ(dialogs->pending(), 0u);
    EXPECT_EQ(read_file(index), damaged);
    app.reset();
  }
}

}  // namespace
}  // namespace window_test
