/*
 * Offers drives in a list that a timer keeps refilling, and holds the devices that were selected
 * when the dialog was accepted. Each row carries its device under Qt::UserRole, which is how
 * refill() recognises a drive again and how _accept_selected() collects the answer. The
 * constructor calls refill() itself, after the list and buttons exist, so that the first listing
 * does not wait for the timer.
 */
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

DriveChooser::DriveChooser(QWidget* parent, const QString& title, const QString& prompt,
                           bool several, std::function<QList<Dialogs::DriveEntry>()> list_drives)
    : QDialog(parent), _list_drives(std::move(list_drives)) {
  setWindowTitle(title);
  auto* layout = new QVBoxLayout(this);
  auto* caption = new QLabel(prompt, this);
  layout->addWidget(caption);
  if (several)
    layout->addWidget(
        new QLabel("Choose one or several drives. All data on them will be lost.", this));
  _list = new QListWidget(this);
  _list->setAccessibleName("Drives");
  caption->setBuddy(_list);
  if (several)
    _list->setSelectionMode(QAbstractItemView::MultiSelection);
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
  // Stays empty when the listing throws: the rows then go along with their selection, which a
  // later successful refill does not bring back.
  QList<Dialogs::DriveEntry> drives;
  try {
    drives = _list_drives();
  } catch (const std::exception&) {
    // A listing that fails now may work at the next refill.
  }
  // Read before clear(), which deletes the rows. Matching by device rather than by position keeps
  // a selected stick selected when another appears above it.
  QStringList kept;
  for (const QListWidgetItem* row : _list->selectedItems())
    kept << row->data(Qt::UserRole).toString();
  _list->clear();
  for (const Dialogs::DriveEntry& drive : drives) {
    auto* row = new QListWidgetItem(drive.text, _list);
    row->setData(Qt::UserRole, drive.device);
    if (kept.contains(drive.device))
      row->setSelected(true);
  }
  if (drives.isEmpty()) {
    // Said in the list itself, where the user looks; it cannot be chosen.
    auto* none = new QListWidgetItem("No USB stick or SD card found", _list);
    none->setFlags(Qt::NoItemFlags);
  }
  // Needed besides the signal: the first fill of an empty list changes no selection, and the
  // button starts out enabled.
  _choose->setEnabled(!_list->selectedItems().isEmpty());
}

void DriveChooser::_accept_selected() {
  QStringList chosen;
  for (int i = 0; i < _list->count(); ++i) {
    if (_list->item(i)->isSelected())
      chosen << _list->item(i)->data(Qt::UserRole).toString();
  }
  // With several selection, a double click can deselect the only selected row; the dialog then
  // stays open.
  if (chosen.isEmpty())
    return;
  _chosen = chosen;
  accept();
}

}  // namespace kestrum::window
