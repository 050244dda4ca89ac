#include "window/item_table_model.h"

#include <string>
#include <utility>

#include "engine/kestrum_engine.h"

namespace kestrum::window {

ItemTableModel::ItemTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void ItemTableModel::set_rows(std::vector<kestrum::ListRow> rows) {
  beginResetModel();
  _rows = std::move(rows);
  // The table never shows where an item came from.
  for (kestrum::ListRow& row : _rows)
    row.source_url.reset();
  endResetModel();
}

std::int64_t ItemTableModel::item_id(int row) const {
  return _rows.at(static_cast<std::size_t>(row)).id;
}

QString ItemTableModel::item_name(int row) const {
  return QString::fromStdString(_rows.at(static_cast<std::size_t>(row)).name);
}

std::optional<int> ItemTableModel::row_of(std::int64_t item_id) const {
  for (std::size_t row = 0; row < _rows.size(); ++row) {
    if (_rows[row].id == item_id)
      return static_cast<int>(row);
  }
  return std::nullopt;
}

int ItemTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int ItemTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(kestrum::LIST_HEADINGS.size());
}

QVariant ItemTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
    return {};
  const auto row = static_cast<std::size_t>(index.row());
  const auto column = static_cast<std::size_t>(index.column());
  if (row >= _rows.size() || column >= kestrum::LIST_HEADINGS.size())
    return {};
  // The same texts as every other listing of the index.
  return QString::fromStdString(kestrum::KestrumEngine::list_cells(_rows[row])[column]);
}

QVariant ItemTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section >= static_cast<int>(kestrum::LIST_HEADINGS.size()))
    return {};
  return QString::fromStdString(kestrum::LIST_HEADINGS[static_cast<std::size_t>(section)]);
}

}  // namespace kestrum::window
