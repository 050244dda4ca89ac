#pragma once

#include <QTreeWidget>

class QScrollBar;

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
