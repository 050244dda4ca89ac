#pragma once

#include <QTreeView>
#include <optional>

class QScrollBar;

namespace kestrum::window {

class ItemTableModel;

// The item table: a flat view of an ItemTableModel it owns, one row selected
// at most. Its own vertical scrollbar stays hidden; a scrollbar placed beside
// it by the layout mirrors it instead: same range, steps and value, and
// moving either moves the other. Interface thread only.
class ItemTable : public QTreeView {
 public:
  explicit ItemTable(QWidget* parent = nullptr);

  ItemTableModel* rows() const { return _rows; }

  void link_scrollbar(QScrollBar* outer);

  // The selected row, or nullopt.
  std::optional<int> selected_row() const;

  // Makes `row` the current and only selected row.
  void select_row(int row);

  // The rectangle of the whole row in the viewport (empty while it is not laid out).
  QRect row_rect(int row) const;

 protected:
  void updateGeometries() override;

 private:
  void _sync_outer();

  ItemTableModel* _rows;
  QScrollBar* _outer = nullptr;
};

}  // namespace kestrum::window
