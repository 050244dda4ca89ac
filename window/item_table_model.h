#pragma once

#include <QAbstractTableModel>
#include <cstdint>
#include <optional>
#include <vector>

#include "index/records.h"

namespace kestrum::window {

// The rows of the item table: the index's list rows, in the order given, shown
// in the eight columns of LIST_HEADINGS. A cell's text is made when the view
// asks for it, so that a refill costs one list row per item and nothing per
// cell. Every cell's tooltip is its text, for cells narrower than their text.
// Interface thread only.
class ItemTableModel : public QAbstractTableModel {
 public:
  explicit ItemTableModel(QObject* parent = nullptr);

  // Replaces every row at once; views lose their selection.
  void set_rows(std::vector<kestrum::ListRow> rows);

  // The item id shown in `row`, which must be a row of the model.
  std::int64_t item_id(int row) const;

  // The item name shown in `row`, which must be a row of the model.
  QString item_name(int row) const;

  // The row that shows item `item_id`, or nullopt.
  std::optional<int> row_of(std::int64_t item_id) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<kestrum::ListRow> _rows;
};

}  // namespace kestrum::window
