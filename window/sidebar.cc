/*
 * Builds the column of captions, entries and buttons from top to bottom and connects it to the
 * rest of the window. The typed values live in four BoundText objects that the entries are bound
 * to, and split_mb() parses one of them on demand. Clicks run the callbacks in SidebarCommands,
 * while the gate is told which conditions five of the buttons depend on. The widgets pass through
 * one Stack, so the order of the add() calls is the order on the screen.
 */
#include "window/sidebar.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "archive/constants.h"
#include "archive/split_size.h"
#include "window/action_gate.h"
#include "window/bound_text.h"
#include "window/char_entry.h"
#include "window/style_sheet.h"
#include "window/widget_parts.h"

namespace kestrum::window {

namespace {

// In pixels. The description breaks its lines at this width, however wide the column becomes.
constexpr int DESCRIPTION_WRAP = 270;

}  // namespace

// The four texts are created in the initializer list because make_entry() binds an entry to each
// of them in the body. The file and URL start empty, the split size with DEFAULT_SPLIT_MB.
Sidebar::Sidebar(const QString& root_text, const SidebarCommands& commands, ActionGate& gate,
                 QWidget* parent)
    : ScrollColumn(parent),
      _root(new BoundText(root_text, this)),
      _file(new BoundText(QString(), this)),
      _url(new BoundText(QString(), this)),
      _split(new BoundText(QString::number(kestrum::DEFAULT_SPLIT_MB), this)) {
  setObjectName("sidebar_scroll");
  // Keyboard users reach the sidebar's own widgets; the area around them is
  // no stop of its own.
  setFocusPolicy(Qt::NoFocus);
  set_style_role(this, style_role::PANEL);
  QFrame* column = make_frame(this, style_role::PANEL, "sidebar");

  // The two numbers in each add() are the pixels above and below the widget, and neighbouring gaps
  // add up: the 8 below the Local ISO row and the 8 above the URL caption put 16 between them.
  Stack stack(stacking_layout(column, PADDING));
  const Qt::Alignment left = Qt::AlignLeft;

  stack.add(make_label(column, "Kestrum Control", style_role::HEADER, "sidebar_title"), 0, 0, left);
  QLabel* description =
      make_label(column, "Choose a kestrum root, then ingest local ISOs or download them directly.",
                 style_role::SUB, "sidebar_description");
  description->setWordWrap(true);
  description->setFixedWidth(DESCRIPTION_WRAP);
  stack.add(description, 4, 12, left);

  QLabel* root_caption =
      make_label(column, "Kestrum Path", style_role::SUB, "kestrum_path_caption");
  stack.add(root_caption, 0, 0, left);
  // The caption has to exist before its entry, which takes its names from the caption's text.
  // Entry and button are first made children of the column; make_entry_row() then moves them into
  // the row.
  CharEntry* root_entry = make_entry(column, 30, root_caption, _root);
  QPushButton* browse = make_button(column, "Browse", commands.browse);
  stack.add(make_entry_row(column, "kestrum_path_row", root_entry, browse), 4, 10);

  stack.add(make_button(column, "Initialize / Reload Kestrum", commands.reload, style_role::ACCENT),
            0, 16);
  stack.add(make_separator(column, "archive_separator"), 8, 8);

  QLabel* file_caption = make_label(column, "Local ISO", style_role::SUB, "local_iso_caption");
  stack.add(file_caption, 0, 0, left);
  CharEntry* file_entry = make_entry(column, 30, file_caption, _file);
  QPushButton* pick = make_button(column, "Pick", commands.pick);
  stack.add(make_entry_row(column, "local_iso_row", file_entry, pick), 4, 8);

  QLabel* url_caption = make_label(column, "Download URL", style_role::SUB, "download_url_caption");
  stack.add(url_caption, 8, 0, left);
  CharEntry* url_entry = make_entry(column, 38, url_caption, _url);
  // With no alignment given, the entry fills the width of the column, unlike the split size entry,
  // which stays at the left.
  stack.add(url_entry, 4, 8);

  QLabel* split_caption =
      make_label(column, "Split Size MB", style_role::SUB, "split_size_caption");
  stack.add(split_caption, 0, 0, left);
  stack.add(make_entry(column, 12, split_caption, _split), 4, 12, left);

  QPushButton* ingest =
      make_button(column, "Ingest Local ISO", commands.ingest, style_role::ACCENT);
  gate.add(ingest, ActionGate::idle);
  stack.add(ingest, 0, 8);
  QPushButton* download = make_button(column, "Download + Ingest", commands.download);
  gate.add(download, ActionGate::idle);
  stack.add(download, 0, 8);
  // Return in the URL entry presses "Download + Ingest", when it can run.
  connect(url_entry, &QLineEdit::returnPressed, download, [download] {
    if (download->isEnabled())
      download->click();
  });
  stack.add(make_button(column, "Refresh Index", commands.refresh), 0, 16);
  stack.add(make_separator(column, "item_separator"), 8, 8);

  stack.add(make_label(column, "Selected Item", style_role::SUB, "selected_item_caption"), 0, 0,
            left);
  QPushButton* verify = make_button(column, "Verify Checksum", commands.verify);
  // The two flags are combined, so these buttons need a selected item as well as no running job,
  // while the two ingest buttons above need only the latter.
  gate.add(verify, ActionGate::selection | ActionGate::idle);
  stack.add(verify, 6, 8);
  QPushButton* rebuild = make_button(column, "Rebuild To Folder", commands.rebuild);
  gate.add(rebuild, ActionGate::selection | ActionGate::idle);
  stack.add(rebuild, 0, 8);
  QPushButton* machine = make_button(column, "Start in Virtual Machine", commands.start_machine);
  gate.add(machine, ActionGate::selection | ActionGate::idle);
  stack.add(machine, 0, 8);
  stack.add(make_button(column, "Open Kestrum Folder", commands.open_folder), 0, 0);
  stack.finish();
  // The scroll area takes ownership of the column here and moves it into its viewport. From now on
  // ScrollColumn computes its size hints from this widget.
  setWidget(column);
}

// The text is parsed anew at each call, so the result follows the entry and each caller has to be
// ready for the exception.
std::int64_t Sidebar::split_mb() const {
  return kestrum::parse_split_mb(_split->get().toStdString());
}

}  // namespace kestrum::window
