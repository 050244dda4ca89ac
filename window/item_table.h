#pragma once

#include <QTreeView>
#include <optional>

class QScrollBar;

namespace kestrum::window {

class ItemTableModel;
class ItemFilter;

// The item table: a flat view of an ItemTableModel it owns, one row selected
// at most, sorted by a heading when the user clicks one (a third click gives
// back the model's own order) and filtered by a text. Rows are named by
// their row in the model everywhere below, whatever the sorting shows. Its own vertical scrollbar
// stays hidden; a scrollbar placed beside it by the layout mirrors it instead: same range, steps
// and value, and moving either moves the other. Interface thread only.
class ItemTable : public QTreeView {
 public:
  explicit ItemTable(QWidget* parent = nullptr);

  ItemTableModel* rows() const { return _rows; }

  // Shows only the rows with `text` in one of their cells (any letter case);
  // an empty text shows every row.
  void set_filter(const QString& text);

  // How many rows the filter lets through.
  int shown_rows() const;

  void link_scrollbar(QScrollBar* outer);

  // The selected row, or nullopt.
  std::optional<int> selected_row() const;

  // Makes `row` the current and only selected row.
  void select_row(int row);

  // Scrolls until `row` is in view.
  void scroll_to_row(int row);

  // The rectangle of the whole row in the viewport (empty while it is not laid out).
  QRect row_rect(int row) const;

 protected:
  void updateGeometries() override;

 private:
  void _sync_outer();

  ItemTableModel* _rows;
  ItemFilter* _shown;
  QScrollBar* _outer = nullptr;
};

}  // namespace kestrum::window
