/*
 * Lays out the entries in a grid and records which row's button ended the dialog. A download click
 * stores the row's index and accepts, while closing rejects and leaves the choice unset.
 */
#include "window/update_list.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrum::window {

UpdateList::UpdateList(QWidget* parent, const QString& title,
                       const QList<Dialogs::UpdateEntry>& entries)
    : QDialog(parent) {
  setWindowTitle(title);
  auto* layout = new QVBoxLayout(this);
  auto* rows = new QGridLayout;
  layout->addLayout(rows);
  for (int i = 0; i < entries.size(); ++i) {
    auto* text = new QLabel(entries[i].text, this);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rows->addWidget(text, i, 0);
    if (!entries[i].downloadable)
      continue;
    auto* download = new QPushButton("Download", this);
    // The buttons all show the same word, so the entry's text tells them apart for screen readers.
    download->setAccessibleName("Download " + entries[i].text);
    rows->addWidget(download, i, 1);
    // The index is captured by value and counts rows without a button too: if only the third entry
    // is downloadable, its button stores 2.
    connect(download, &QPushButton::clicked, this, [this, i] {
      _chosen = i;
      accept();
    });
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // Keeps Return from pressing a download button that does not have the focus.
  buttons->button(QDialogButtonBox::Close)->setDefault(true);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

}  // namespace kestrum::window
