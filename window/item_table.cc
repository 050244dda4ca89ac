#include "window/item_table.h"

#include <QScrollBar>

namespace kestrum::window {

QVariant ItemTableRow::data(int column, int role) const {
  return QTreeWidgetItem::data(column, role == Qt::ToolTipRole ? Qt::DisplayRole : role);
}

ItemTable::ItemTable(QWidget* parent) : QTreeWidget(parent) {
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void ItemTable::link_scrollbar(QScrollBar* outer) {
  _outer = outer;
  QScrollBar* inner = verticalScrollBar();
  // The view sets the range and then the page step; the range signal covers
  // range changes from elsewhere, updateGeometries() the final state.
  connect(inner, &QScrollBar::rangeChanged, this, [this] { _sync_outer(); });
  connect(inner, &QScrollBar::valueChanged, outer, &QScrollBar::setValue);
  connect(outer, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
  _sync_outer();
}

void ItemTable::updateGeometries() {
  QTreeWidget::updateGeometries();
  _sync_outer();
}

void ItemTable::_sync_outer() {
  if (_outer == nullptr)
    return;
  const QScrollBar* inner = verticalScrollBar();
  _outer->setRange(inner->minimum(), inner->maximum());
  _outer->setPageStep(inner->pageStep());
  _outer->setSingleStep(inner->singleStep());
  _outer->setValue(inner->value());
}

}  // namespace kestrum::window
