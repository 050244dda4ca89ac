#pragma once

#include <QDialog>
#include <QList>
#include <QStringList>
#include <functional>
#include <optional>

#include "window/dialogs.h"

class QListWidget;
class QPushButton;
class QTimer;

namespace kestrum::window {

// The dialog behind Dialogs::choose_drive: `prompt` above the drives as a
// list that is filled again every two seconds, keeping the selection while
// its devices are still listed (an empty list says "No USB stick or SD card
// found"; with `several`, any number of drives may be selected), and the
// buttons "Choose" (enabled while a drive is selected) and "Cancel".
// Interface thread.
class DriveChooser : public QDialog {
 public:
  DriveChooser(QWidget* parent, const QString& title, const QString& prompt, bool several,
               std::function<QList<Dialogs::DriveEntry>()> list_drives);

  // The list of drives, for tests and assistive technology ("Drives").
  QListWidget* drive_list() const { return _list; }

  // The devices chosen, in the order listed, once the dialog was accepted.
  std::optional<QStringList> chosen() const { return _chosen; }

  // Asks for the drives again and shows them.
  void refill();

 private:
  void _accept_selected();

  std::function<QList<Dialogs::DriveEntry>()> _list_drives;
  QListWidget* _list = nullptr;
  QPushButton* _choose = nullptr;
  QTimer* _timer = nullptr;
  std::optional<QStringList> _chosen;
};

}  // namespace kestrum::window
