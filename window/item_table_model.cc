/*
 * Serves the index's list rows to a view, joined by item id with the glances that hold their
 * verification, proof and media count. set_rows() replaces both inside one model reset, and data()
 * then works out each cell by role when asked. Row numbers here are positions in `_rows`, so a
 * view that sorts or filters through a proxy has to map its indexes first.
 */
#include "window/item_table_model.h"

#include <QColor>
#include <string>
#include <utility>

#include "engine/kestrum_archive.h"

namespace kestrum::window {

ItemTableModel::ItemTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void ItemTableModel::set_rows(std::vector<kestrum::ListRow> rows,
                              std::unordered_map<std::int64_t, kestrum::ItemGlance> glances) {
  beginResetModel();
  _rows = std::move(rows);
  _glances = std::move(glances);
  // The table never shows where an item came from.
  for (kestrum::ListRow& row : _rows)
    row.source_url.reset();
  endResetModel();
}

// at() throws std::out_of_range for a row outside the model, a negative one included, since the
// cast makes it huge.
std::int64_t ItemTableModel::item_id(int row) const {
  return _rows.at(static_cast<std::size_t>(row)).id;
}

QString ItemTableModel::item_name(int row) const {
  return QString::fromStdString(_rows.at(static_cast<std::size_t>(row)).name);
}

QString ItemTableModel::state_text(int row) const {
  // An item without a glance is described by a default-constructed one rather than refused.
  const auto found = _glances.find(item_id(row));
  const kestrum::ItemGlance glance =
      found == _glances.end() ? kestrum::ItemGlance{} : found->second;
  const QString media = glance.media == 0   ? QString("no media")
                        : glance.media == 1 ? QString("1 medium")
                                            : QString::number(glance.media) + " media";
  // No verification, not proven and one medium give "never · unproven · 1 medium".
  return QString::fromStdString(glance.verification.value_or("never")) + " \u00b7 " +
         (glance.proven ? "proven" : "unproven") + " \u00b7 " + media;
}

std::optional<int> ItemTableModel::row_of(std::int64_t item_id) const {
  for (std::size_t row = 0; row < _rows.size(); ++row) {
    if (_rows[row].id == item_id)
      return static_cast<int>(row);
  }
  return std::nullopt;
}

// A valid parent is a cell, and cells have no children in this flat table.
int ItemTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int ItemTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : STATE_COLUMN + 1;
}

QVariant ItemTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid())
    return {};
  const auto row = static_cast<std::size_t>(index.row());
  const auto column = static_cast<std::size_t>(index.column());
  if (row >= _rows.size() || index.column() > STATE_COLUMN)
    return {};
  const kestrum::ListRow& item = _rows[row];
  // An item never verified keeps the view's own colour; a recorded result other than "PASS" turns
  // the whole row.
  if (role == Qt::ForegroundRole) {
    const auto found = _glances.find(item.id);
    const bool failed = found != _glances.end() && found->second.verification &&
                        *found->second.verification != "PASS";
    return failed ? QVariant(QColor(FAILED_TEXT)) : QVariant();
  }
  if (role == Qt::AccessibleTextRole && index.column() == 0)
    return QString::fromStdString(item.name);
  // Numbers make a size of 900 sort before 1000, where text would put "1000" first. The other
  // columns fall through and sort by their display text.
  if (role == Qt::UserRole) {
    if (index.column() == 0)
      return QVariant::fromValue<qlonglong>(item.id);
    if (index.column() == 4)
      return QVariant::fromValue<qlonglong>(item.file_size);
  }
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::UserRole)
    return {};
  // Answered ahead of list_cells(), because State is made from the glance and not from the list
  // row.
  if (index.column() == STATE_COLUMN)
    return state_text(index.row());
  // The same texts as every other listing of the index.
  return QString::fromStdString(kestrum::list_cells(item)[column]);
}

QVariant ItemTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section > STATE_COLUMN)
    return {};
  if (section == STATE_COLUMN)
    return QString("State");
  return QString::fromStdString(kestrum::LIST_HEADINGS[static_cast<std::size_t>(section)]);
}

}  // namespace kestrum::window
