#include "window/item_view.h"

#include <QAction>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <array>
#include <utility>

#include "window/action_gate.h"
#include "window/char_entry.h"
#include "window/item_table.h"
#include "window/item_table_model.h"
#include "window/style_sheet.h"
#include "window/widget_parts.h"

namespace kestrum::window {

namespace {

// Widths in pixels of the item table's columns, in the order of LIST_HEADINGS,
// then the State column.
constexpr std::array<int, 9> COLUMN_WIDTHS = {60, 240, 80, 100, 110, 200, 320, 160, 190};
// The State column is shown right after Name, where the eye starts.
constexpr int STATE_SHOWN_AT = 2;
constexpr int FILTER_CHARS = 15;
// The size column of the item table.
constexpr int SIZE_COLUMN = 4;

// The item table's own keys: Delete asks for "Remove Item…", Shift+F10 for
// the context menu (as the Menu key does).
class ItemKeyFilter : public QObject {
 public:
  ItemKeyFilter(std::function<void()> remove, std::function<void()> menu, QObject* parent)
      : QObject(parent), _remove(std::move(remove)), _menu(std::move(menu)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Delete) {
        _remove();
        return true;
      }
      if (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier) {
        _menu();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> _remove;
  std::function<void()> _menu;
};

}  // namespace

ItemView::ItemView(QWidget* panel, QGridLayout* grid, QWidget* window, ActionGate& gate,
                   const ItemViewCommands& commands)
    : QObject(window) {
  QFrame* header = make_frame(panel, style_role::PANEL, "index_header");
  header->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* header_texts = new QWidget(header);
  header_texts->setObjectName("index_header_texts");
  QVBoxLayout* header_layout = stacking_layout(header_texts, 0);
  header_layout->addWidget(make_label(header, "Kestrum Index", style_role::HEADER, "index_title"),
                           0, Qt::AlignLeft);
  header_layout->addSpacing(HEADER_LINE_GAP);
  QLabel* description = make_label(header,
                                   "Direct ISOs stay intact. Oversized ISOs are stored as "
                                   "deterministic parts with manifests and rebuild support.",
                                   style_role::SUB, "index_description");
  // Never wrapped: in a window too narrow for it, its end is cut off rather
  // than the window's minimum width raised.
  description->setMinimumWidth(1);
  header_layout->addWidget(description, 0, Qt::AlignLeft);
  // The item count and the filter sit at the header's right, beside its
  // two lines, so the header keeps their height.
  auto* header_row = new QHBoxLayout();
  header_row->setContentsMargins(0, 0, 0, 0);
  header_row->setSpacing(0);
  header_row->addWidget(header_texts, 1);
  // Apart from the description, which may be cut off before it.
  header_row->addSpacing(ROW_BUTTON_GAP);
  _count = make_label(header, "0 items", style_role::SUB, "item_count");
  _count->setAccessibleName("Item count");
  header_row->addWidget(_count, 0, Qt::AlignBottom);
  header_row->addSpacing(ROW_BUTTON_GAP);
  _filter = new CharEntry(FILTER_CHARS, header);
  _filter->setObjectName("Filter");
  _filter->setAccessibleName("Filter");
  _filter->setPlaceholderText("Filter");
  _filter->setClearButtonEnabled(true);
  header_row->addWidget(_filter, 0, Qt::AlignBottom);
  auto* header_box = new QVBoxLayout(header);
  header_box->setContentsMargins(0, 0, 0, 0);
  header_box->addLayout(header_row);
  grid->addWidget(header, 0, 0);

  _table = new ItemTable(panel);
  _table->setObjectName("item_table");
  _table->setAccessibleName("Kestrum Index");
  _table->setRootIsDecorated(false);
  _table->setIndentation(0);
  _table->setItemsExpandable(false);
  _table->setUniformRowHeights(true);
  _table->setSelectionMode(QAbstractItemView::SingleSelection);
  _table->setSelectionBehavior(QAbstractItemView::SelectRows);
  _table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  connect(_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [changed = commands.selection_changed] { changed(); });
  grid->addWidget(_table, 1, 0);

  // The headings come from the table's rows model. A click sorts by the
  // heading; the user does not reorder or stretch them.
  _table->header()->setSectionsMovable(false);
  _table->header()->setStretchLastSection(false);
  // The user may drag column edges; the widths below are where they start.
  _table->header()->setSectionResizeMode(QHeaderView::Interactive);
  for (int column = 0; column < static_cast<int>(COLUMN_WIDTHS.size()); ++column) {
    _table->setColumnWidth(column, COLUMN_WIDTHS[column]);
  }
  _table->header()->moveSection(ItemTableModel::STATE_COLUMN, STATE_SHOWN_AT);
  connect(_filter, &QLineEdit::textChanged, this, [this](const QString& text) {
    _table->set_filter(text);
    _show_count();
  });

  _scrollbar = new QScrollBar(Qt::Vertical, panel);
  _scrollbar->setObjectName("table_scrollbar");
  _scrollbar->setAccessibleName("Kestrum Index scrollbar");
  _table->link_scrollbar(_scrollbar);
  grid->addWidget(_scrollbar, 1, 1);

  _build_menu(window, gate, commands);
}

void ItemView::_build_menu(QWidget* window, ActionGate& gate, const ItemViewCommands& commands) {
  _menu = new QMenu(window);
  const auto add = [this, &gate](const QString& text, const std::function<void()>& command,
                                 int needs) {
    QAction* action = _menu->addAction(text, this, [command] { command(); });
    gate.add(action, needs);
    return action;
  };
  const int item_job = ActionGate::selection | ActionGate::idle;
  add("Verify Checksum", commands.verify, item_job);
  add(QString::fromUtf8("Rebuild To Folder\u2026"), commands.rebuild, item_job);
  add("Copy SHA-256", commands.copy_sha256, ActionGate::selection);
  add("Show in Folder", commands.show_in_folder, ActionGate::selection);
  add("Write to Drive...", commands.write_to_drive, item_job);
  add("Start in Virtual Machine", commands.start_machine, item_job);
  add(QString::fromUtf8("Remove Item\u2026"), commands.remove, item_job);
  _menu->addSeparator();
  add("Verify All Items", commands.verify_all, ActionGate::idle);
  // The sidebar has no room left; Ctrl+U reaches the check from anywhere in
  // the window, rows or none.
  QAction* updates = add("Check for Updates", commands.check_updates, ActionGate::idle);
  updates->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_U));
  window->addAction(updates);
  add("Check a Drive...", commands.check_drive, ActionGate::idle);

  // Right click and the menu key both ask for the menu at a point of the rows.
  _table->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(_table, &QWidget::customContextMenuRequested, this, &ItemView::_show_menu);
  _table->installEventFilter(new ItemKeyFilter([remove = commands.remove] { remove(); },
                                               [this] {
                                                 // At the selected row, where a keyboard
                                                 // user's attention is.
                                                 if (const auto row = _table->selected_row()) {
                                                   _table->scroll_to_row(*row);
                                                   _show_menu(_table->row_rect(*row).center());
                                                 }
                                               },
                                               _table));
}

void ItemView::_show_menu(const QPoint& position) {
  // Only on a row: a right click selects the row under the pointer first.
  if (!_table->indexAt(position).isValid() && !_table->selected_row())
    return;
  _menu->popup(_table->viewport()->mapToGlobal(position));
}

std::optional<std::int64_t> ItemView::selected_id() const {
  if (const auto row = _table->selected_row())
    return _table->rows()->item_id(*row);
  return std::nullopt;
}

QString ItemView::selected_name() const {
  const auto row = _table->selected_row();
  return row ? _table->rows()->item_name(*row) : QString();
}

QString ItemView::selected_size() const {
  const auto row = _table->selected_row();
  return row ? _table->rows()->index(*row, SIZE_COLUMN).data().toString() : QString();
}

void ItemView::clear_rows() {
  const QSignalBlocker quiet(_table->selectionModel());
  _table->rows()->set_rows({});
}

bool ItemView::show_rows(std::vector<kestrum::ListRow> listed,
                         std::unordered_map<std::int64_t, kestrum::ItemGlance> glances,
                         std::optional<std::int64_t> selected_id) {
  std::optional<int> reselect;
  {
    const QSignalBlocker quiet(_table->selectionModel());
    _table->rows()->set_rows(std::move(listed), std::move(glances));
    if (selected_id)
      reselect = _table->rows()->row_of(*selected_id);
    if (reselect)
      _table->select_row(*reselect);
  }
  _table->viewport()->update();
  _show_count();
  return reselect.has_value();
}

void ItemView::_show_count() {
  const int all = _table->rows()->rowCount();
  const int shown = _table->shown_rows();
  const QString items = all == 1 ? QString("1 item") : QString::number(all) + " items";
  _count->setText(shown == all ? items : QString::number(shown) + " of " + items);
}

}  // namespace kestrum::window
