// The window's look and its widgets: built once, during construction.
#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>
#include <array>

#include "engine/kestrum_engine.h"
#include "window/accessible_roles.h"
#include "window/char_entry.h"
#include "window/colours.h"
#include "window/detail_area.h"
#include "window/elided_label.h"
#include "window/first_size.h"
#include "window/item_table.h"
#include "window/item_table_model.h"
#include "window/job_area.h"
#include "window/pane_handle.h"
#include "window/quillfen_app.h"
#include "window/scroll_column.h"
#include "window/sidebar.h"
#include "window/style_sheet.h"
#include "window/widget_parts.h"

namespace kestrum::window {

namespace {

constexpr int DETAIL_LINES = 10;
constexpr int FIRST_WIDTH = 1280;
constexpr int FIRST_HEIGHT = 760;

// Widths in pixels of the item table's columns, in the order of LIST_HEADINGS,
// then the State column.
constexpr std::array<int, 9> COLUMN_WIDTHS = {60, 240, 80, 100, 110, 200, 320, 160, 190};
// The State column is shown right after Name, where the eye starts.
constexpr int STATE_SHOWN_AT = 2;
constexpr int FILTER_CHARS = 15;

}  // namespace

void QuillfenApp::_style() {
  // Fusion draws from the palette and the style sheet alone, so the colours,
  // fonts and padding below take effect as given on every desktop.
  QApplication::setStyle(QStringLiteral("Fusion"));
  setStyleSheet(quillfen_style_sheet());
}

void QuillfenApp::_build_ui() {
  QFrame* outer = make_frame(this, style_role::ROOT, "outer");
  setCentralWidget(outer);
  QVBoxLayout* outer_layout = stacking_layout(outer, PADDING);

  QFrame* top_band = make_frame(outer, style_role::ROOT, "top_band");
  top_band->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  QVBoxLayout* band_layout = stacking_layout(top_band, 0);
  QFrame* title_box = make_frame(top_band, style_role::PANEL, "title_box");
  band_layout->addWidget(title_box);
  QVBoxLayout* title_layout = stacking_layout(title_box, PADDING);
  title_layout->addWidget(make_label(title_box, "Quillfen", style_role::HEADER, "title"), 0,
                          Qt::AlignLeft);
  title_layout->addSpacing(HEADER_LINE_GAP);
  title_layout->addWidget(
      make_label(title_box,
                 "A local ISO archive with checksum verification, indexing, and FAT32-aware "
                 "storage.",
                 style_role::SUB, "title_description"),
      0, Qt::AlignLeft);
  outer_layout->addWidget(top_band);
  outer_layout->addSpacing(BAND_GAP);

  QFrame* body = make_frame(outer, style_role::ROOT, "body");
  outer_layout->addWidget(body, 1);
  auto* body_grid = new QGridLayout(body);
  body_grid->setContentsMargins(0, 0, 0, 0);
  body_grid->setHorizontalSpacing(BAND_GAP);
  body_grid->setVerticalSpacing(0);
  // The window first opens tall enough for the whole sidebar (see
  // _first_size); on a screen too small for that, the sidebar scrolls rather
  // than squeezing its buttons and entries.
  SidebarCommands commands;
  commands.browse = [this] { _choose_kestrum(); };
  commands.reload = [this] { _initialize_kestrum(); };
  commands.pick = [this] { _choose_file(); };
  commands.ingest = [this] { _ingest_local(); };
  commands.download = [this] { _download_ingest(); };
  commands.refresh = [this] { refresh_table(); };
  commands.verify = [this] { _verify_selected(); };
  commands.rebuild = [this] { _rebuild_selected(); };
  commands.start_machine = [this] { _start_selected_in_machine(); };
  commands.open_folder = [this] { _open_kestrum(); };
  _sidebar = new Sidebar(_root_text_at_start, commands, _gate, body);
  QFrame* main_panel = make_frame(body, style_role::PANEL, "main_panel");
  body_grid->addWidget(_sidebar, 0, 0);
  body_grid->addWidget(main_panel, 0, 1);
  body_grid->setColumnStretch(0, 0);
  body_grid->setColumnStretch(1, 1);
  body_grid->setRowStretch(0, 1);

  _build_main(main_panel);
}

QSize QuillfenApp::_first_size() {
  // The style sheet's fonts decide how tall the sidebar is.
  ensurePolished();
  // The smallest window that shows the whole sidebar: its column held at the
  // sidebar's natural height for the measurement, then let go again.
  _sidebar->setMinimumHeight(_sidebar->sizeHint().height());
  const int needed = minimumSizeHint().height();
  _sidebar->setMinimumHeight(0);
  const QScreen* shown_on = screen();
  const QSize available =
      shown_on ? shown_on->availableGeometry().size() : QSize(FIRST_WIDTH, needed);
  return {first_window_width(FIRST_WIDTH, available.width(), MIN_WIDTH),
          first_window_height(FIRST_HEIGHT, needed, available.height(), MIN_HEIGHT)};
}

void QuillfenApp::_build_main(QFrame* parent) {
  auto* grid = new QGridLayout(parent);
  grid->setContentsMargins(PADDING, PADDING, PADDING, PADDING);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(BAND_GAP);  // below the header, above the detail area and status bar
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 0);
  grid->setRowStretch(1, 1);

  QFrame* header = make_frame(parent, style_role::PANEL, "index_header");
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
  _item_count = make_label(header, "0 items", style_role::SUB, "item_count");
  _item_count->setAccessibleName("Item count");
  header_row->addWidget(_item_count, 0, Qt::AlignBottom);
  header_row->addSpacing(ROW_BUTTON_GAP);
  _filter_entry = new CharEntry(FILTER_CHARS, header);
  _filter_entry->setObjectName("Filter");
  _filter_entry->setAccessibleName("Filter");
  _filter_entry->setPlaceholderText("Filter");
  _filter_entry->setClearButtonEnabled(true);
  header_row->addWidget(_filter_entry, 0, Qt::AlignBottom);
  auto* header_box = new QVBoxLayout(header);
  header_box->setContentsMargins(0, 0, 0, 0);
  header_box->addLayout(header_row);
  grid->addWidget(header, 0, 0);

  tree = new ItemTable(parent);
  tree->setObjectName("item_table");
  tree->setAccessibleName("Kestrum Index");
  tree->setRootIsDecorated(false);
  tree->setIndentation(0);
  tree->setItemsExpandable(false);
  tree->setUniformRowHeights(true);
  tree->setSelectionMode(QAbstractItemView::SingleSelection);
  tree->setSelectionBehavior(QAbstractItemView::SelectRows);
  tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  connect(tree->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &QuillfenApp::_on_select);
  grid->addWidget(tree, 1, 0);

  // The headings come from the table's rows model. A click sorts by the
  // heading; the user does not reorder or stretch them.
  tree->header()->setSectionsMovable(false);
  tree->header()->setStretchLastSection(false);
  // The user may drag column edges; the widths below are where they start.
  tree->header()->setSectionResizeMode(QHeaderView::Interactive);
  for (int column = 0; column < static_cast<int>(COLUMN_WIDTHS.size()); ++column) {
    tree->setColumnWidth(column, COLUMN_WIDTHS[column]);
  }
  tree->header()->moveSection(ItemTableModel::STATE_COLUMN, STATE_SHOWN_AT);
  connect(_filter_entry, &QLineEdit::textChanged, this, [this](const QString& text) {
    tree->set_filter(text);
    _show_item_count();
  });

  tree_scrollbar = new QScrollBar(Qt::Vertical, parent);
  tree_scrollbar->setObjectName("table_scrollbar");
  tree_scrollbar->setAccessibleName("Kestrum Index scrollbar");
  tree->link_scrollbar(tree_scrollbar);
  grid->addWidget(tree_scrollbar, 1, 1);

  detail = new DetailArea(DETAIL_LINES, QColor(colour::CURSOR), parent);
  detail->setObjectName("detail");
  detail->setAccessibleName("Details");
  // Tab moves on to the next widget instead of typing a tab character.
  detail->setTabChangesFocus(true);
  grid->addWidget(detail, 2, 0);
  // The gap above the detail area is the handle that makes it taller.
  new PaneHandle(tree, static_cast<DetailArea*>(detail), parent);

  _job_area = new JobArea(
      status_var, [this] { _cancel_job(); }, parent);
  _job_area->set_focus_after_cancel(tree);
  grid->addWidget(_job_area, 3, 0);
}

}  // namespace kestrum::window
