#include "window/drive_chooser.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <utility>

#include "window/mnemonic.h"

namespace kestrum::window {

namespace {

constexpr int kRefillMilliseconds = 2000;

}  // namespace

DriveChooser::DriveChooser(QWidget* parent, const QString& title,
                           std::function<QList<Dialogs::DriveEntry>()> list_drives,
                           const QString& prompt)
    : QDialog(parent), _list_drives(std::move(list_drives)) {
  setWindowTitle(title);
  auto* layout = new QVBoxLayout(this);
  if (!prompt.isEmpty())
    layout->addWidget(new QLabel(prompt, this));
  auto* caption = new QLabel("Choose the drive to write to. All data on it will be lost.", this);
  layout->addWidget(caption);
  _list = new QListWidget(this);
  _list->setAccessibleName("Drives");
  caption->setBuddy(_list);
  _list->setMinimumWidth(560);
  layout->addWidget(_list);
  auto* buttons = new QDialogButtonBox(this);
  _choose = buttons->addButton(with_mnemonic("Choose"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QDialogButtonBox::Cancel)->setText(with_mnemonic("Cancel"));
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &DriveChooser::_accept_selected);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(_list, &QListWidget::itemDoubleClicked, this, &DriveChooser::_accept_selected);
  connect(_list, &QListWidget::itemSelectionChanged, this,
          [this] { _choose->setEnabled(!_list->selectedItems().isEmpty()); });
  // Sticks come and go while the dialog is open.
  _timer = new QTimer(this);
  connect(_timer, &QTimer::timeout, this, &DriveChooser::refill);
  _timer->start(kRefillMilliseconds);
  refill();
}

void DriveChooser::refill() {
  QList<Dialogs::DriveEntry> drives;
  try {
    drives = _list_drives();
  } catch (const std::exception&) {
    // A listing that fails now may work at the next refill.
  }
  const QList<QListWidgetItem*> selected = _list->selectedItems();
  const QString kept =
      selected.isEmpty() ? QString() : selected.first()->data(Qt::UserRole).toString();
  _list->clear();
  for (const Dialogs::DriveEntry& drive : drives) {
    auto* row = new QListWidgetItem(drive.text, _list);
    row->setData(Qt::UserRole, drive.device);
    if (drive.device == kept)
      row->setSelected(true);
  }
  if (drives.isEmpty()) {
    // Said in the list itself, where the user looks; it cannot be chosen.
    auto* none = new QListWidgetItem("No USB stick or SD card found", _list);
    none->setFlags(Qt::NoItemFlags);
  }
  _choose->setEnabled(!_list->selectedItems().isEmpty());
}

void DriveChooser::_accept_selected() {
  const QList<QListWidgetItem*> selected = _list->selectedItems();
  if (selected.isEmpty())
    return;
  _chosen = selected.first()->data(Qt::UserRole).toString();
  accept();
}

}  // namespace kestrum::window
