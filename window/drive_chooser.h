#pragma once

#include <QDialog>
#include <QList>
#include <functional>
#include <optional>

#include "window/dialogs.h"

class QListWidget;
class QPushButton;
class QTimer;

namespace kestrum::window {

// The dialog behind Dialogs::choose_drive: the drives as a list that is
// filled again every two seconds, keeping the selection while its device is
// still listed (an empty list says "No USB stick or SD card found"), and the
// buttons "Choose" (enabled while a drive is selected) and "Cancel". The
// prompt above the list, when given, names what is to be written.
// Interface thread.
class DriveChooser : public QDialog {
 public:
  DriveChooser(QWidget* parent, const QString& title,
               std::function<QList<Dialogs::DriveEntry>()> list_drives, const QString& prompt = {});

  // The list of drives, for tests and assistive technology ("Drives").
  QListWidget* drive_list() const { return _list; }

  // The device chosen, once the dialog was accepted.
  std::optional<QString> chosen() const { return _chosen; }

  // Asks for the drives again and shows them.
  void refill();

 private:
  void _accept_selected();

  std::function<QList<Dialogs::DriveEntry>()> _list_drives;
  QListWidget* _list = nullptr;
  QPushButton* _choose = nullptr;
  QTimer* _timer = nullptr;
  std::optional<QString> _chosen;
};

}  // namespace kestrum::window
