// The item table at a glance: each item's last verification, proof and media
// in its State column, failed items in their own colour, the filter and the
// item count.
#include <QColor>
#include <QLabel>
#include <QLineEdit>

#include "tests/window/window_fixture.h"
#include "window/item_table_model.h"

namespace window_test {
namespace {

// Seeds an index with four items in known states and checks what the item table makes of them.
// SetUp opens the window, adds the items through the index, writes their verification, provenance
// and media rows straight into SQLite with run_sql, and clicks Refresh Index to load it all. The
// tests share the four ids kept as members, because the table is addressed by row and an item's
// row has to be looked up from its id. One test reads the State text and colours, the other drives
// the filter and the item count.
class StateAtAGlanceTest : public WindowTest {
 protected:
  void SetUp() override {
    open_window();
    passed = add_item("passed.iso", "linux", kDigestA);
    failed = add_item("failed.iso", "linux", kDigestB);
    unread = add_item("unread.iso", "bsd", std::string(64, 'c'));
    fresh = add_item("fresh.iso", "linux", std::string(64, 'd'));
    const std::string db = index_path();
    // The last verification counts: "passed" failed once, then passed.
    run_sql(db,
            "INSERT INTO kestrum_verifications (kestrum_item_id, verified_at, result, digest) "
            "VALUES (" +
                std::to_string(passed) + ", '2024-01-01T00:00:00Z', 'FAIL', 'x'), (" +
                std::to_string(passed) + ", '2024-02-01T00:00:00Z', 'PASS', 'x'), (" +
                std::to_string(failed) + ", '2024-02-01T00:00:00Z', 'FAIL', 'x'), (" +
                std::to_string(unread) + ", '2024-02-01T00:00:00Z', 'ERROR', 'x')");
    // Both checksums match, but only "passed" also has a good signature, so it alone is expected
    // as proven. "failed" has an unknown key and the other two have no row at all, and all three
    // count as unproven.
    run_sql(db,
            "INSERT INTO kestrum_provenance (kestrum_item_id, checksum, signature, checked_at) "
            "VALUES (" +
                std::to_string(passed) + ", 'matched', 'good', 'now'), (" + std::to_string(failed) +
                ", 'matched', 'unknown key', 'now')");
    run_sql(db,
            "INSERT INTO kestrum_media (name, uuid, label, fs_type, size, free, model, serial, "
            "added_at, seen_at) VALUES ('a', 'u1', '', 'vfat', 1, 1, '', '', 'now', 'now'), "
            "('b', 'u2', '', 'vfat', 1, 1, '', '', 'now', 'now')");
    // Medium ids 1 and 2 are the two rows inserted just above, which holds only while the media
    // table starts out empty. "passed" lies on both and "failed" on the first, hence "2 media" and
    // "1 medium" in the expected texts.
    run_sql(db,
            "INSERT INTO kestrum_placements (medium_id, kestrum_item_id, path, written_at, "
            "verified_at, result) VALUES (1, " +
                std::to_string(passed) + ", 'p', 'now', 'now', 'PASS'), (2, " +
                std::to_string(passed) + ", 'p', 'now', 'now', 'PASS'), (1, " +
                std::to_string(failed) + ", 'q', 'now', 'now', 'PASS')");
    // The SQL went around the index code, so the table is refilled before a test reads it.
    click("Refresh Index");
  }

  // The lookup result is dereferenced unchecked, so the id must belong to an item the table holds.
  int row_of(std::int64_t id) const { return *app->item_table()->rows()->row_of(id); }

  std::int64_t passed = 0, failed = 0, unread = 0, fresh = 0;
};

TEST_F(StateAtAGlanceTest, StateColumnTellsVerificationProofAndMediaAndFailuresStandOut) {
  struct Case {
    const char* name;
    std::int64_t* id;
    const char* state;
    bool stands_out;
  };
  const Case cases[] = {
      {"passed", &passed, "PASS \u00b7 proven \u00b7 2 media", false},
      {"failed", &failed, "FAIL \u00b7 unproven \u00b7 1 medium", true},
      {"unreadable", &unread, "ERROR \u00b7 unproven \u00b7 no media", true},
      {"never verified", &fresh, "never \u00b7 unproven \u00b7 no media", false},
  };
  const ItemTableModel* model = app->item_table()->rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int row = row_of(*c.id);
    // The expected texts contain a middle dot, which is not ASCII, so they are decoded as UTF-8.
    EXPECT_EQ(cell(row, ItemTableModel::STATE_COLUMN), QString::fromUtf8(c.state));
    EXPECT_EQ(model->headerData(ItemTableModel::STATE_COLUMN, Qt::Horizontal, Qt::DisplayRole),
              "State");
    // The bound is inclusive: a failed item is coloured across its cells, State included, not in
    // the State cell alone.
    for (int column = 0; column <= ItemTableModel::STATE_COLUMN; ++column) {
      const QVariant colour = model->index(row, column).data(Qt::ForegroundRole);
      if (c.stands_out) {
        EXPECT_EQ(colour.value<QColor>(), QColor(ItemTableModel::FAILED_TEXT)) << column;
      } else {
        // An invalid variant means the model names no colour, which leaves the view to use its
        // normal text colour.
        EXPECT_FALSE(colour.isValid()) << column;
      }
    }
    // Assistive technology reads the row by its item's name.
    EXPECT_EQ(model->index(row, 0).data(Qt::AccessibleTextRole).toString(), cell(row, 1));
  }
}

TEST_F(StateAtAGlanceTest, TheFilterShowsMatchingRowsAndTheCountSaysHowMany) {
  auto* count = app->findChild<QLabel*>("item_count");
  auto* filter = app->findChild<QLineEdit*>("Filter");
  ASSERT_TRUE(count && filter);
  EXPECT_EQ(count->text(), "4 items");
  EXPECT_EQ(filter->accessibleName(), "Filter");
  struct Case {
    QString text;
    int shown;
    QString count;
  };
  const std::vector<Case> cases = {
      {"FAILED", 1, "1 of 4 items"},  // any letter case, in the name
      {"linux", 3, "3 of 4 items"},   // the category
      {"error", 1, "1 of 4 items"},   // the State column too
      {"nothing like it", 0, "0 of 4 items"}, {"", 4, "4 items"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    filter->setText(c.text);
    EXPECT_EQ(app->item_table()->shown_rows(), c.shown);
    EXPECT_EQ(count->text(), c.count);
  }

  // A selection made through the filter is the item's, and a refill keeps
  // both the filter and the count current.
  filter->setText("unread");
  // The row is found and selected by its number in the model, while the filter shows just this one
  // row, so the selection has to hit the right item despite the hidden rows.
  select_item(unread);
  EXPECT_EQ(selected_id(), QString::number(unread));
  add_item("unread-too.iso", "linux", std::string(64, 'e'));
  click("Refresh Index");
  // The filter text is still "unread", which now matches unread.iso and unread-too.iso out of five
  // items.
  EXPECT_EQ(app->item_table()->shown_rows(), 2);
  EXPECT_EQ(count->text(), "2 of 5 items");
  EXPECT_EQ(selected_id(), QString::number(unread));
  filter->clear();
  // One item is left and the filter is empty, so the count drops both the "of" form and the
  // plural.
  run_sql(index_path(), "DELETE FROM kestrum_items WHERE id != " + std::to_string(fresh));
  click("Refresh Index");
  EXPECT_EQ(count->text(), "1 item");
}

}  // namespace
}  // namespace window_test
