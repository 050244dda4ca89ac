/*
 * Implements the Dialogs interface with modal Qt dialogs, each built on the stack, run to its end
 * and reduced to a plain answer. Where an answer is optional, an empty one means the user backed
 * out. Most calls wrap a stock Qt box or a dialog of this program; choosing a directory goes
 * through a QFileDialog subclass that changes when its accept button is enabled and what accepting
 * does. Callers get the whole set through make_qt_dialogs().
 */
#include "window/dialogs.h"

#include "window/drive_chooser.h"
#include "window/mnemonic.h"
#include "window/text_dialog.h"
#include "window/update_list.h"

#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace kestrum::window {

namespace {

// A folder chooser that also takes the name of a folder that does not exist
// yet: the archive root is created on opening. QFileDialog's own directory
// mode refuses such names.
class DirectoryDialog : public QFileDialog {
 public:
  DirectoryDialog(QWidget* parent, const QString& title, const QString& start)
      : QFileDialog(parent, title, start) {
    setFileMode(QFileDialog::Directory);
    setOption(QFileDialog::ShowDirsOnly);
    // The child widgets looked up below exist only in Qt's own dialog, not in a platform one.
    setOption(QFileDialog::DontUseNativeDialog);
    // QFileDialog greys its accept button out for a name that names no
    // folder yet; whenever it does so while a name is typed, it is enabled
    // again, so that the button takes what Enter takes.
    _name = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (auto* box = findChild<QDialogButtonBox*>(QStringLiteral("buttonBox")))
      _choose = box->button(QDialogButtonBox::Open);
    // The filter reads _name without a check, so it is installed only when both children were
    // found.
    if (_name && _choose)
      _choose->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Enabling the button raises another EnabledChange, but by then isEnabled() is true, so the
    // filter doesn't answer itself again.
    if (watched == _choose && event->type() == QEvent::EnabledChange && !_choose->isEnabled() &&
        !_name->text().trimmed().isEmpty()) {
      _choose->setEnabled(true);
    }
    return QFileDialog::eventFilter(watched, event);
  }

  std::optional<QString> chosen() const { return _chosen; }

  void accept() override {
    const QStringList files = selectedFiles();
    if (files.isEmpty())
      return;
    // A path that doesn't exist goes straight to QDialog::accept(), past the check in
    // QFileDialog::accept() that would refuse it. Nothing is created here; only the name is handed
    // back.
    if (!QFileInfo::exists(files.first())) {
      _chosen = files.first();
      QDialog::accept();
      return;
    }
    // An existing folder: QFileDialog checks it and closes the dialog.
    QFileDialog::accept();
    // QFileDialog::accept() may leave the dialog open, for instance when the path is a file rather
    // than a folder, so the choice is recorded only once the dialog really was accepted.
    if (result() == QDialog::Accepted)
      _chosen = files.first();
  }

 private:
  // Stays empty until an accept succeeds, so a cancelled dialog has no choice to report.
  std::optional<QString> _chosen;
  QLineEdit* _name = nullptr;
  QPushButton* _choose = nullptr;
};

class QtDialogs : public Dialogs {
 public:
  void warning(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::warning(parent, title, text);
  }
  void information(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::information(parent, title, text);
  }
  void error(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::critical(parent, title, text);
  }
  bool question(QWidget* parent, const QString& title, const QString& text, const QString& accept,
                const QString& reject) override {
    // The standard Yes and No buttons keep their roles (button order, Escape)
    // and take the verbs as their texts.
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.button(QMessageBox::Yes)->setText(with_mnemonic(accept));
    box.button(QMessageBox::No)->setText(with_mnemonic(reject));
    // Enter and Escape both land on the rejecting button, so agreeing takes a deliberate choice.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
  }

  bool confirm(QWidget* parent, const QString& title, const QString& text,
               const QString& verb) override {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::NoButton, parent);
    QPushButton* act = box.addButton(with_mnemonic(verb), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    cancel->setText(with_mnemonic("Cancel"));
    box.setDefaultButton(cancel);
    box.exec();
    // A button added by text and role has no StandardButton value to compare with exec()'s result,
    // so the clicked button itself is compared. Closing the box or pressing Escape counts as
    // Cancel and gives false.
    return box.clickedButton() == act;
  }

  std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                  const QString& initial) override {
    bool ok = false;
    const QString text =
        QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial, &ok);
    // The flag tells a cancelled dialog from an accepted empty text, which is returned as an empty
    // string and not as nullopt.
    if (!ok)
      return std::nullopt;
    return text;
  }

  void show_text(QWidget* parent, const QString& title, const QString& text) override {
    TextDialog dialog(parent, title, text);
    dialog.exec();
  }

  std::optional<QStringList> choose_drive(
      QWidget* parent, const QString& title, const QString& prompt, bool several,
      const std::function<QList<DriveEntry>()>& list_drives) override {
    DriveChooser chooser(parent, title, prompt, several, list_drives);
    // The chooser lives only for this call, so list_drives has to stay callable just until exec()
    // returns.
    if (chooser.exec() != QDialog::Accepted)
      return std::nullopt;
    return chooser.chosen();
  }

  std::optional<int> choose_update(QWidget* parent, const QString& title,
                                   const QList<UpdateEntry>& entries) override {
    UpdateList list(parent, title, entries);
    // The result of exec() is not looked at; chosen() alone tells whether an update was picked.
    list.exec();
    return list.chosen();
  }

  std::optional<QString> choose_directory(QWidget* parent, const QString& title,
                                          const QString& start) override {
    DirectoryDialog dialog(parent, title, start);
    if (dialog.exec() != QDialog::Accepted)
      return std::nullopt;
    return dialog.chosen();
  }

  std::optional<QString> choose_file(QWidget* parent, const QString& title, const QString& filter,
                                     const QString& start) override {
    const QString path = QFileDialog::getOpenFileName(parent, title, start, filter);
    // Qt reports a cancelled file dialog as a null string, which becomes nullopt here.
    if (path.isEmpty())
      return std::nullopt;
    return path;
  }
};

}  // namespace

std::shared_ptr<Dialogs> make_qt_dialogs() {
  return std::make_shared<QtDialogs>();
}

}  // namespace kestrum::window
