// The window's look and its widgets: built once, during construction.
#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "engine/kestrum_archive.h"
#include "window/accessible_roles.h"
#include "window/detail_pane.h"
#include "window/elided_label.h"
#include "window/first_size.h"
#include "window/item_table.h"
#include "window/item_view.h"
#include "window/job_area.h"
#include "window/pane_handle.h"
#include "window/quillfen_app.h"
#include "window/scroll_column.h"
#include "window/sidebar.h"
#include "window/style_sheet.h"
#include "window/widget_parts.h"

namespace kestrum::window {

ItemTable* QuillfenApp::item_table() const {
  return _item_view->table();
}

namespace {

constexpr int FIRST_WIDTH = 1280;
constexpr int FIRST_HEIGHT = 760;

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

  ItemViewCommands commands;
  commands.verify = [this] { _verify_selected(); };
  commands.rebuild = [this] { _rebuild_selected(); };
  commands.copy_sha256 = [this] { _copy_selected_sha256(); };
  commands.show_in_folder = [this] { _show_selected_in_folder(); };
  commands.write_to_drive = [this] { _write_selected_to_drive(); };
  commands.start_machine = [this] { _start_selected_in_machine(); };
  commands.remove = [this] { _remove_selected(); };
  commands.verify_all = [this] { _verify_all(); };
  commands.check_updates = [this] { _check_for_updates(); };
  commands.check_drive = [this] { _check_drive(); };
  commands.selection_changed = [this] { _on_select(); };
  _item_view = new ItemView(parent, grid, this, _gate, commands);

  detail = new DetailPane(parent);
  grid->addWidget(detail, 2, 0);
  // The gap above the detail area is the handle that makes it taller.
  new PaneHandle(_item_view->table(), detail, parent);

  _job_area = new JobArea(
      status_var, [this] { _cancel_job(); }, parent);
  _job_area->set_focus_after_cancel(_item_view->table());
  grid->addWidget(_job_area, 3, 0);
}

}  // namespace kestrum::window
