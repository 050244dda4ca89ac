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

#include "engine/kestrum_archive.h"
#include "window/accessible_roles.h"
#include "window/char_entry.h"
#include "window/colours.h"
#include "window/detail_area.h"
#include "window/elided_label.h"
#include "window/first_size.h"
#include "window/item_table.h"
#include "window/item_table_model.h"
#include "window/pane_handle.h"
#include "window/quillfen_app.h"
#include "window/scroll_column.h"
#include "window/style_sheet.h"

namespace kestrum::window {

namespace {

// Inner padding of the outer area and of every panel; gap between the top
// band and the body, the sidebar and the main panel, and the main panel's rows.
constexpr int PADDING = 14;
constexpr int BAND_GAP = 12;
constexpr int HEADER_LINE_GAP = 4;
constexpr int ROW_BUTTON_GAP = 8;
constexpr int DESCRIPTION_WRAP = 270;
constexpr int DETAIL_LINES = 10;
constexpr int PROGRESS_WIDTH = 200;
constexpr int FIRST_WIDTH = 1280;
constexpr int FIRST_HEIGHT = 760;

// Widths in pixels of the item table's columns, in the order of LIST_HEADINGS,
// then the State column.
constexpr std::array<int, 9> COLUMN_WIDTHS = {60, 240, 80, 100, 110, 200, 320, 160, 190};
// The State column is shown right after Name, where the eye starts.
constexpr int STATE_SHOWN_AT = 2;
constexpr int FILTER_CHARS = 15;

QFrame* make_frame(QWidget* parent, const char* role, const QString& name) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(name);
  set_style_role(frame, role);
  return frame;
}

QLabel* make_label(QWidget* parent, const QString& text, const char* role, const QString& name) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  set_style_role(label, role);
  return label;
}

// A button that runs `command` of `app` when clicked. Buttons are found by
// their text, by tests and by assistive technology alike.
QPushButton* make_button(QWidget* parent, const QString& text, QuillfenApp* app,
                         void (QuillfenApp::*command)(), const char* role = nullptr) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(text);
  button->setAccessibleName(text);
  if (role != nullptr)
    set_style_role(button, role);
  QObject::connect(button, &QPushButton::clicked, app, command);
  return button;
}

// An entry `chars` average characters wide, showing `value`, announced and
// reached (Alt + mnemonic, screen readers) through its caption.
CharEntry* make_entry(QWidget* parent, int chars, QLabel* caption, BoundText* value) {
  auto* entry = new CharEntry(chars, parent);
  entry->setObjectName(caption->text());
  entry->setAccessibleName(caption->text());
  caption->setBuddy(entry);
  value->bind(entry);
  return entry;
}

QFrame* make_separator(QWidget* parent, const QString& name) {
  auto* line = new QFrame(parent);
  line->setObjectName(name);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  line->setLineWidth(1);
  // A sunken line is two pixels thick; the frame is exactly as high, so the
  // gaps around it are the gaps to the visible line.
  line->setFixedHeight(2);
  return line;
}

// Stacks widgets from the top. Each widget names the gap above and below
// it; a gap below one widget and the gap above the next add up.
class Stack {
 public:
  explicit Stack(QVBoxLayout* layout) : _layout(layout) {}

  void add(QWidget* widget, int above, int below, Qt::Alignment alignment = {}) {
    if (_below + above > 0)
      _layout->addSpacing(_below + above);
    _layout->addWidget(widget, 0, alignment);
    _below = below;
  }

  // The height left over lies below the last widget.
  void finish() {
    if (_below > 0)
      _layout->addSpacing(_below);
    _layout->addStretch(1);
  }

 private:
  QVBoxLayout* _layout;
  int _below = 0;
};

QVBoxLayout* stacking_layout(QWidget* parent, int padding) {
  auto* layout = new QVBoxLayout(parent);
  layout->setContentsMargins(padding, padding, padding, padding);
  layout->setSpacing(0);
  return layout;
}

// A panel row: an entry taking the spare width, then a button 8 px to its right.
QFrame* make_entry_row(QWidget* parent, const QString& name, QWidget* entry, QWidget* button) {
  QFrame* row = make_frame(parent, style_role::PANEL, name);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  entry->setParent(row);
  button->setParent(row);
  layout->addWidget(entry, 1);
  layout->addSpacing(ROW_BUTTON_GAP);
  layout->addWidget(button);
  return row;
}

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
  auto* sidebar_scroll = new ScrollColumn(body);
  _sidebar_column = sidebar_scroll;
  sidebar_scroll->setObjectName("sidebar_scroll");
  // Keyboard users reach the sidebar's own widgets; the area around them is
  // no stop of its own.
  sidebar_scroll->setFocusPolicy(Qt::NoFocus);
  set_style_role(sidebar_scroll, style_role::PANEL);
  QFrame* sidebar = make_frame(sidebar_scroll, style_role::PANEL, "sidebar");
  QFrame* main_panel = make_frame(body, style_role::PANEL, "main_panel");
  body_grid->addWidget(sidebar_scroll, 0, 0);
  body_grid->addWidget(main_panel, 0, 1);
  body_grid->setColumnStretch(0, 0);
  body_grid->setColumnStretch(1, 1);
  body_grid->setRowStretch(0, 1);

  _build_sidebar(sidebar);
  sidebar_scroll->setWidget(sidebar);
  _build_main(main_panel);
}

void QuillfenApp::_build_sidebar(QFrame* parent) {
  Stack stack(stacking_layout(parent, PADDING));
  const Qt::Alignment left = Qt::AlignLeft;

  stack.add(make_label(parent, "Kestrum Control", style_role::HEADER, "sidebar_title"), 0, 0, left);
  QLabel* description =
      make_label(parent, "Choose a kestrum root, then ingest local ISOs or download them directly.",
                 style_role::SUB, "sidebar_description");
  description->setWordWrap(true);
  description->setFixedWidth(DESCRIPTION_WRAP);
  stack.add(description, 4, 12, left);

  QLabel* root_caption =
      make_label(parent, "Kestrum Path", style_role::SUB, "kestrum_path_caption");
  stack.add(root_caption, 0, 0, left);
  CharEntry* root_entry = make_entry(parent, 30, root_caption, kestrum_var);
  QPushButton* browse = make_button(parent, "Browse", this, &QuillfenApp::_choose_kestrum);
  stack.add(make_entry_row(parent, "kestrum_path_row", root_entry, browse), 4, 10);

  stack.add(make_button(parent, "Initialize / Reload Kestrum", this,
                        &QuillfenApp::_initialize_kestrum, style_role::ACCENT),
            0, 16);
  stack.add(make_separator(parent, "archive_separator"), 8, 8);

  QLabel* file_caption = make_label(parent, "Local ISO", style_role::SUB, "local_iso_caption");
  stack.add(file_caption, 0, 0, left);
  CharEntry* file_entry = make_entry(parent, 30, file_caption, file_var);
  QPushButton* pick = make_button(parent, "Pick", this, &QuillfenApp::_choose_file);
  stack.add(make_entry_row(parent, "local_iso_row", file_entry, pick), 4, 8);

  QLabel* url_caption = make_label(parent, "Download URL", style_role::SUB, "download_url_caption");
  stack.add(url_caption, 8, 0, left);
  CharEntry* url_entry = make_entry(parent, 38, url_caption, url_var);
  stack.add(url_entry, 4, 8);

  QLabel* split_caption =
      make_label(parent, "Split Size MB", style_role::SUB, "split_size_caption");
  stack.add(split_caption, 0, 0, left);
  stack.add(make_entry(parent, 12, split_caption, split_var), 4, 12, left);

  QPushButton* ingest = make_button(parent, "Ingest Local ISO", this, &QuillfenApp::_ingest_local,
                                    style_role::ACCENT);
  _gate.add(ingest, ActionGate::idle);
  stack.add(ingest, 0, 8);
  _download_button = make_button(parent, "Download + Ingest", this, &QuillfenApp::_download_ingest);
  _gate.add(_download_button, ActionGate::idle);
  stack.add(_download_button, 0, 8);
  // Return in the URL entry presses "Download + Ingest", when it can run.
  connect(url_entry, &QLineEdit::returnPressed, this, [this] {
    if (_download_button->isEnabled())
      _download_button->click();
  });
  stack.add(make_button(parent, "Refresh Index", this, &QuillfenApp::refresh_table), 0, 16);
  stack.add(make_separator(parent, "item_separator"), 8, 8);

  stack.add(make_label(parent, "Selected Item", style_role::SUB, "selected_item_caption"), 0, 0,
            left);
  QPushButton* verify =
      make_button(parent, "Verify Checksum", this, &QuillfenApp::_verify_selected);
  _gate.add(verify, ActionGate::selection | ActionGate::idle);
  stack.add(verify, 6, 8);
  QPushButton* rebuild =
      make_button(parent, "Rebuild To Folder", this, &QuillfenApp::_rebuild_selected);
  _gate.add(rebuild, ActionGate::selection | ActionGate::idle);
  stack.add(rebuild, 0, 8);
  QPushButton* machine = make_button(parent, "Start in Virtual Machine", this,
                                     &QuillfenApp::_start_selected_in_machine);
  _gate.add(machine, ActionGate::selection | ActionGate::idle);
  stack.add(machine, 0, 8);
  stack.add(make_button(parent, "Open Kestrum Folder", this, &QuillfenApp::_open_kestrum), 0, 0);
  stack.finish();
}

QSize QuillfenApp::_first_size() {
  // The style sheet's fonts decide how tall the sidebar is.
  ensurePolished();
  // The smallest window that shows the whole sidebar: its column held at the
  // sidebar's natural height for the measurement, then let go again.
  _sidebar_column->setMinimumHeight(_sidebar_column->sizeHint().height());
  const int needed = minimumSizeHint().height();
  _sidebar_column->setMinimumHeight(0);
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

  QFrame* status_bar = make_frame(parent, style_role::PANEL, "status_bar");
  status_bar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* status_layout = new QHBoxLayout(status_bar);
  status_layout->setContentsMargins(0, 0, 0, 0);
  status_layout->setSpacing(0);
  // As wide as its text; a message too long for the room left of the
  // progress bar ends in "…" rather than widening the window. Assistive
  // technology reads the status itself, described as "Status".
  auto* status_text = new ElidedLabel(status_bar);
  status_text->setObjectName("status_label");
  set_style_role(status_text, style_role::HUD);
  status_text->setAccessibleDescription("Status");
  // A status bar to assistive technology, which then announces its changes.
  read_as_status_bar(status_text);
  status_text->set_text(status_var->get());
  connect(status_var, &BoundText::changed, status_text, &ElidedLabel::set_text);
  status_label = status_text;
  status_layout->addWidget(status_label, 0, Qt::AlignLeft);
  status_layout->addStretch(1);
  progress_bar = new QProgressBar(status_bar);
  progress_bar->setObjectName("progress_bar");
  progress_bar->setAccessibleName("Progress");
  read_progress_text_as_value(progress_bar);
  progress_bar->setFixedWidth(PROGRESS_WIDTH);
  // Takes the status line's height, so showing it leaves the bar's height alone.
  progress_bar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Ignored);
  progress_bar->hide();
  status_layout->addWidget(progress_bar);
  cancel_button = make_button(status_bar, "Cancel", this, &QuillfenApp::_cancel_job);
  cancel_button->setAccessibleName("Cancel Job");
  // Its natural size, padding included, so that "Cancel" shows whole: the
  // status bar grows while the button shows.
  cancel_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  cancel_button->hide();
  status_layout->addWidget(cancel_button);
  grid->addWidget(status_bar, 3, 0);
}

}  // namespace kestrum::window
