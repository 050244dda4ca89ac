#pragma once

#include <QTreeWidget>

class QScrollBar;

namespace kestrum::window {

// One row of the item table. Every cell's tooltip is its text, so that a cell
// narrower than its text shows the whole text when pointed at; the text is
// kept once, not again as a tooltip.
class ItemTableRow : public QTreeWidgetItem {
 public:
  explicit ItemTableRow(const QStringList& cells) : QTreeWidgetItem(cells, UserType) {}

  QVariant data(int column, int role) const override;
};

// The item table. Its own vertical scrollbar stays hidden; a scrollbar placed
// beside it by the layout mirrors it instead: same range, steps and value,
// and moving either moves the other.
class ItemTable : public QTreeWidget {
 public:
  explicit ItemTable(QWidget* parent = nullptr);

  void link_scrollbar(QScrollBar* outer);

 protected:
  void updateGeometries() override;

 private:
  void _sync_outer();

  QScrollBar* _outer = nullptr;
};

}  // namespace kestrum::window
