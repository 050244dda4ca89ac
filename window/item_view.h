#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/kestrum_archive.h"

class QGridLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QPoint;
class QScrollBar;
class QWidget;

namespace kestrum::window {

class ActionGate;
class ItemTable;

// What the item view asks the window for: the context menu's entries, the
// Delete key ("Remove Item…") and each change of the user's selection.
struct ItemViewCommands {
  std::function<void()> verify;          // "Verify Checksum"
  std::function<void()> rebuild;         // "Rebuild To Folder…"
  std::function<void()> copy_sha256;     // "Copy SHA-256"
  std::function<void()> show_in_folder;  // "Show in Folder"
  std::function<void()> write_to_drive;  // "Write to Drive..."
  std::function<void()> start_machine;   // "Start in Virtual Machine"
  std::function<void()> remove;          // "Remove Item…" and the Delete key
  std::function<void()> verify_all;      // "Verify All Items"
  std::function<void()> check_updates;   // "Check for Updates", Ctrl+U in the whole window
  std::function<void()> check_drive;     // "Check a Drive..."
  std::function<void()> selection_changed;
};

// The archive's items: the header with the item count and the filter, the
// item table with the scrollbar beside it, and the table's context menu
// (right click, Menu key, Shift+F10). Its widgets are children of `panel`,
// placed in `grid` (header at row 0, table at row 1, scrollbar right of it),
// so that they line up with the rest of the panel. Interface thread only.
class ItemView : public QObject {
 public:
  // Builds the widgets in `panel` and the menu in `window`, which also gets
  // the Ctrl+U shortcut. Menu entries that need a selection or no job
  // running are added to `gate`, which must outlive the view.
  ItemView(QWidget* panel, QGridLayout* grid, QWidget* window, ActionGate& gate,
           const ItemViewCommands& commands);

  ItemTable* table() const { return _table; }
  QScrollBar* scrollbar() const { return _scrollbar; }
  QMenu* menu() const { return _menu; }

  // The id, name and size cell of the selected item, or nullopt/empty
  // without a selection; no dialog is shown.
  std::optional<std::int64_t> selected_id() const;
  QString selected_name() const;
  QString selected_size() const;

  // Empties the table without reporting a change of selection.
  void clear_rows();

  // Shows `listed` with their state marks; item `selected_id` stays selected
  // when it is listed. Refilling is not the user's change of selection: no
  // report of it is made. Returns whether `selected_id` is selected.
  bool show_rows(std::vector<kestrum::ListRow> listed,
                 std::unordered_map<std::int64_t, kestrum::ItemGlance> glances,
                 std::optional<std::int64_t> selected_id);

 private:
  // "{n} items", or "{shown} of {n} items" while the filter hides some.
  void _show_count();
  void _build_menu(QWidget* window, ActionGate& gate, const ItemViewCommands& commands);
  void _show_menu(const QPoint& position);

  QLabel* _count = nullptr;
  QLineEdit* _filter = nullptr;
  ItemTable* _table = nullptr;
  QScrollBar* _scrollbar = nullptr;
  QMenu* _menu = nullptr;
};

}  // namespace kestrum::window
