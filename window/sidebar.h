#pragma once

#include <QString>
#include <cstdint>
#include <functional>

#include "window/scroll_column.h"

namespace kestrum::window {

class ActionGate;
class BoundText;

// What the sidebar's buttons ask the window for, one command each.
struct SidebarCommands {
  std::function<void()> browse;         // "Browse"
  std::function<void()> reload;         // "Initialize / Reload Kestrum"
  std::function<void()> pick;           // "Pick"
  std::function<void()> ingest;         // "Ingest Local ISO"
  std::function<void()> download;       // "Download + Ingest", and Return in the URL entry
  std::function<void()> refresh;        // "Refresh Index"
  std::function<void()> verify;         // "Verify Checksum"
  std::function<void()> rebuild;        // "Rebuild To Folder"
  std::function<void()> start_machine;  // "Start in Virtual Machine"
  std::function<void()> open_folder;    // "Open Kestrum Folder"
};

// The window's left column: the archive root, the local ISO, the download
// URL and the split size, each an entry with its caption, and the buttons
// that act on them and on the selected item. It scrolls when the window is
// too short for it. Interface thread only.
class Sidebar : public ScrollColumn {
 public:
  // Builds the column with `root_text` in the root entry. The buttons that
  // need no job running, or a selection too, are added to `gate`, which
  // must outlive the sidebar.
  Sidebar(const QString& root_text, const SidebarCommands& commands, ActionGate& gate,
          QWidget* parent);

  // The texts of the entries "Kestrum Path", "Local ISO", "Download URL" and
  // "Split Size MB"; owned by the sidebar.
  BoundText* root_text() const { return _root; }
  BoundText* file_text() const { return _file; }
  BoundText* url_text() const { return _url; }
  BoundText* split_text() const { return _split; }

  // The split size as typed, in MB. Throws kestrum::KestrumError with the
  // refusal when it is no valid split size.
  std::int64_t split_mb() const;

 private:
  BoundText* _root;
  BoundText* _file;
  BoundText* _url;
  BoundText* _split;
};

}  // namespace kestrum::window
