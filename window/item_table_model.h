#pragma once

#include <QAbstractTableModel>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/kestrum_archive.h"

namespace kestrum::window {

// The rows of the item table: the index's list rows, in the order given, shown
// in the eight columns of LIST_HEADINGS and a ninth, "State": the last
// verification ("PASS", "FAIL", "ERROR" or "never"), "proven" or
// "unproven", and the media the item is on ("no media", "1 medium", "2
// media"). A row whose last verification failed or could not be read shows
// its text in FAILED_TEXT. Qt::UserRole gives the value a column sorts by
// (numbers for ID and Size). The ID cell's accessible text is the item's
// name, so that assistive technology reads a row by its name. A cell's text is made when the view
// asks for it, so that a refill costs one list row per item and nothing per
// cell. Every cell's tooltip is its text, for cells narrower than their text.
// Interface thread only.
class ItemTableModel : public QAbstractTableModel {
 public:
  explicit ItemTableModel(QObject* parent = nullptr);

  // The column of the State texts, after the eight of LIST_HEADINGS.
  static constexpr int STATE_COLUMN = 8;
  static inline const QString FAILED_TEXT = "#ff6b6b";

  // Replaces every row at once, with the glances of their items; views lose
  // their selection.
  void set_rows(std::vector<kestrum::ListRow> rows,
                std::unordered_map<std::int64_t, kestrum::ItemGlance> glances = {});

  // The State text of `row`, which must be a row of the model.
  QString state_text(int row) const;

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
  std::unordered_map<std::int64_t, kestrum::ItemGlance> _glances;
};

}  // namespace kestrum::window
