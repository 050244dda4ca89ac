#pragma once

#include <QDialog>
#include <QList>
#include <optional>

#include "window/dialogs.h"

namespace kestrum::window {

// The dialog behind Dialogs::choose_update: one row per line, a "Download"
// button at the end of each downloadable one, and "Close". Interface thread.
class UpdateList : public QDialog {
 public:
  UpdateList(QWidget* parent, const QString& title, const QList<Dialogs::UpdateEntry>& entries);

  // The entry whose "Download" was pressed, once the dialog has ended.
  std::optional<int> chosen() const { return _chosen; }

 private:
  std::optional<int> _chosen;
};

}  // namespace kestrum::window
