#include "window/item_table.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QSortFilterProxyModel>

#include "window/item_table_model.h"

namespace kestrum::window {

// Sorts by the model's sort values and lets through the rows that contain
// the filter text.
class ItemFilter : public QSortFilterProxyModel {
 public:
  explicit ItemFilter(QObject* parent) : QSortFilterProxyModel(parent) {
    setSortRole(Qt::UserRole);
    setFilterKeyColumn(-1);
    setFilterCaseSensitivity(Qt::CaseInsensitive);
    setSortCaseSensitivity(Qt::CaseInsensitive);
  }
};

ItemTable::ItemTable(QWidget* parent)
    : QTreeView(parent), _rows(new ItemTableModel(this)), _shown(new ItemFilter(this)) {
  _shown->setSourceModel(_rows);
  setModel(_shown);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The listed order (most recently updated first) until a heading is
  // clicked; ascending, descending, then that order again.
  header()->setSortIndicatorClearable(true);
  header()->setSortIndicator(-1, Qt::AscendingOrder);
  setSortingEnabled(true);
}

void ItemTable::set_filter(const QString& text) {
  _shown->setFilterFixedString(text);
}

int ItemTable::shown_rows() const {
  return _shown->rowCount();
}

void ItemTable::scroll_to_row(int row) {
  scrollTo(_shown->mapFromSource(_rows->index(row, 0)));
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

std::optional<int> ItemTable::selected_row() const {
  const QModelIndexList selected = selectionModel()->selectedRows();
  if (selected.isEmpty())
    return std::nullopt;
  return _shown->mapToSource(selected.first()).row();
}

void ItemTable::select_row(int row) {
  selectionModel()->setCurrentIndex(
      _shown->mapFromSource(_rows->index(row, 0)),
      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

QRect ItemTable::row_rect(int row) const {
  const int last = _rows->columnCount() - 1;
  return visualRect(_shown->mapFromSource(_rows->index(row, 0)))
      .united(visualRect(_shown->mapFromSource(_rows->index(row, last))));
}

void ItemTable::updateGeometries() {
  QTreeView::updateGeometries();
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
