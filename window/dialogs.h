#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace kestrum::window {

// The one seam through which the window shows dialogs and choosers, so that
// tests can answer them from a queue. Interface thread only.
class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // Modal message boxes; return once the user has closed them.
  virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;

  // A modal question answered by two buttons named by their verbs, such as
  // "Remove" and "Cancel", each reached with Alt and its first letter; the
  // second one, the safe answer, is the default and what Escape gives. True
  // when the user chose the first.
  virtual bool question(QWidget* parent, const QString& title, const QString& text,
                        const QString& accept, const QString& reject) = 0;

  // A directory chooser (a folder that does not exist yet is accepted) that
  // starts in the folder `start`; the chosen path, or nullopt when cancelled.
  virtual std::optional<QString> choose_directory(QWidget* parent, const QString& title,
                                                  const QString& start) = 0;

  // A modal question with two buttons: `verb` (such as "Write") and
  // "Cancel" (the default); true when the user chose `verb`.
  virtual bool confirm(QWidget* parent, const QString& title, const QString& text,
                       const QString& verb) = 0;

  // A long read-only text (the activity since the window opened) in a
  // dialog of its own; returns once the user has closed it.
  virtual void show_text(QWidget* parent, const QString& title, const QString& text) = 0;

  // A one-line text asked for under `label`, starting as `initial`; the
  // text, or nullopt when cancelled.
  virtual std::optional<QString> ask_text(QWidget* parent, const QString& title,
                                          const QString& label, const QString& initial) = 0;

  // One drive a chooser offers: its device, and the line that shows it.
  struct DriveEntry {
    QString device;
    QString text;
  };
  // A list of the drives `list_drives` returns under `prompt`, asked again
  // every two seconds while it is shown so that a stick plugged in or out
  // appears or goes; the chosen devices (one, or with `several` one or
  // more), or nullopt when cancelled. `list_drives` runs on the interface
  // thread; a failure of it shows as an empty list, which says "No USB stick
  // or SD card found".
  virtual std::optional<QStringList> choose_drive(
      QWidget* parent, const QString& title, const QString& prompt, bool several,
      const std::function<QList<DriveEntry>()>& list_drives) = 0;
  // One line of an update list: its text, and whether it offers "Download".
  struct UpdateEntry {
    QString text;
    bool downloadable = false;
  };
  // The lines a check for updates found, each downloadable one with a
  // "Download" button, and "Close" (the default); the index of the entry
  // whose "Download" was pressed, or nullopt when closed.
  virtual std::optional<int> choose_update(QWidget* parent, const QString& title,
                                           const QList<UpdateEntry>& entries) = 0;

  // A chooser for one existing file with a name filter such as
  // "ISO files (*.iso)", starting in the folder `start`; the chosen path, or
  // nullopt when cancelled.
  virtual std::optional<QString> choose_file(QWidget* parent, const QString& title,
                                             const QString& filter, const QString& start) = 0;
};

// The real dialogs (QMessageBox and QFileDialog).
std::shared_ptr<Dialogs> make_qt_dialogs();

}  // namespace kestrum::window
