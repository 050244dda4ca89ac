// The real dialogs: answered by driving the modal widget from a timer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <functional>
#include <memory>

#include "tests/support/temp_files.h"
#include "window/dialogs.h"

namespace {

using namespace kestrum::window;

// Opens the real dialogs from make_qt_dialogs() and checks what each call returns. Every round has
// the same order: when_modal() arms a timer with an action, the Dialogs call then runs the
// dialog's event loop, and a tick in that loop performs the action on the open widget. The fields
// seen, ticks and stuck hold the state of one round, so when_modal() must come before each call
// that opens a dialog. A null seen afterwards means that the action never ran.
class QtDialogsTest : public ::testing::Test {
 protected:
  // Runs `act` on the modal dialog once it is open, from the event loop of
  // the dialog call that follows. Fails the test when no dialog opens, or
  // when a dialog is still open long after `act` (and then closes it, so
  // that the test ends).
  void when_modal(std::function<void(QWidget*)> act) {
    seen = nullptr;
    ticks = 0;
    stuck = false;
    // Without this, the action of an earlier round, connected first, would take the next dialog
    // and set seen, and the new action would never run.
    timer.disconnect();
    // At 10 ms a tick, the limit of 500 ticks is about five seconds, once for the dialog to open
    // and once more for it to close.
    timer.setInterval(10);
    // The action is copied because when_modal() returns before the first tick. Locals that a
    // test's lambda captures by reference must still be alive during the dialog call.
    QObject::connect(&timer, &QTimer::timeout, [this, act] {
      QWidget* modal = QApplication::activeModalWidget();
      if (seen == nullptr) {
        if (modal && modal->isVisible()) {
          seen = modal;
          ticks = 0;
          // A failed ASSERT inside the action returns from the action alone. The dialog then stays
          // open until the tick limit below rejects it.
          act(modal);
        } else if (++ticks > 500) {
          timer.stop();
          ADD_FAILURE() << "no modal dialog opened";
        }
        // The action may have closed the dialog, so modal is not looked at again in this tick; the
        // next one asks for the active widget afresh.
        return;
      }
      // Acted on: wait until no dialog is left. One still open long after
      // (the dialog itself, or one it opened in turn) is closed with a failure.
      if (modal == nullptr) {
        timer.stop();
      } else if (++ticks > 500) {
        if (!stuck)
          ADD_FAILURE() << "a dialog stayed open: " << modal->windowTitle().toStdString();
        // The failure is reported once, but reject goes out on every further tick. With a message
        // box open over a chooser, the box is closed first and the chooser on a later tick.
        stuck = true;
        QMetaObject::invokeMethod(modal, "reject");
      }
    });
    timer.start();
  }

  // Types `path` into an open file dialog's name field and accepts it.
  static void type_and_accept(QWidget* modal, const QString& path) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    // This is the object name of the name field in Qt's own widget-based file dialog, so the
    // helper depends on that dialog being used.
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(path);
    // Queued, so that accept() runs after the timer's slot has returned. If it opens a message box
    // in turn, the ticks go on and can close that too. The call goes by name because accept() is
    // protected in QFileDialog.
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
  }

  quillfen_test::TempDir temp;
  const QString dir = QString::fromStdString(temp.path());
  QTimer timer;
  // Only compared with null, since the dialog may be destroyed by the time a test checks it.
  QWidget* seen = nullptr;
  int ticks = 0;
  bool stuck = false;
  std::shared_ptr<Dialogs> dialogs = make_qt_dialogs();
};

// Neither new nor new/archive exists. A chooser that insisted on an existing folder would stay
// open here and be rejected by the fixture, leaving no value.
TEST_F(QtDialogsTest, DirectoryChooserAcceptsAFolderThatDoesNotExistYet) {
  const QString fresh = dir + "/new/archive";
  when_modal([&](QWidget* modal) {
    EXPECT_EQ(modal->windowTitle(), "Choose kestrum root");
    type_and_accept(modal, fresh);
  });
  const std::optional<QString> chosen =
      dialogs->choose_directory(nullptr, "Choose kestrum root", dir);
  ASSERT_NE(seen, nullptr);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(QDir::cleanPath(*chosen), QDir::cleanPath(fresh));
  EXPECT_FALSE(QDir(fresh).exists());  // choosing creates nothing
}

// Covers a new folder in an existing parent (roots/new), one whose parent is missing too
// (fresh/deeper) and one that exists (roots/one). The button itself is clicked, so a disabled one
// cannot pass as it might if accept() were invoked directly.
TEST_F(QtDialogsTest, DirectoryChooserChooseButtonTakesNewAndExistingFolders) {
  ASSERT_TRUE(QDir(dir).mkpath("roots/one"));
  for (const QString& folder : {dir + "/roots/new", dir + "/fresh/deeper", dir + "/roots/one"}) {
    SCOPED_TRACE(folder.toStdString());
    bool enabled = false;
    when_modal([&](QWidget* modal) {
      auto* name = modal->findChild<QLineEdit*>("fileNameEdit");
      auto* box = modal->findChild<QDialogButtonBox*>("buttonBox");
      ASSERT_TRUE(name && box);
      QPushButton* choose = box->button(QDialogButtonBox::Open);
      ASSERT_NE(choose, nullptr);
      name->setText(folder);
      // Let the dialog look at the folder and its parent as it does while typing.
      QTest::qWait(200);
      // Read before the click, which may close the dialog.
      enabled = choose->isEnabled();
      QTest::mouseClick(choose, Qt::LeftButton);
    });
    const std::optional<QString> chosen =
        dialogs->choose_directory(nullptr, "Choose output folder", dir);
    ASSERT_NE(seen, nullptr);
    EXPECT_TRUE(enabled);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(QDir::cleanPath(*chosen), QDir::cleanPath(folder));
  }
  EXPECT_FALSE(QDir(dir + "/roots/new").exists());  // choosing creates nothing
}

TEST_F(QtDialogsTest, DirectoryChooserGivesAnExistingFolder) {
  ASSERT_TRUE(QDir(dir).mkpath("roots/one"));
  when_modal([&](QWidget* modal) { type_and_accept(modal, dir + "/roots/one"); });
  const std::optional<QString> chosen =
      dialogs->choose_directory(nullptr, "Choose kestrum root", dir);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(QDir::cleanPath(*chosen), QDir::cleanPath(dir + "/roots/one"));
}

TEST_F(QtDialogsTest, CancelledChoosersGiveNothing) {
  when_modal([](QWidget* modal) { QMetaObject::invokeMethod(modal, "reject"); });
  EXPECT_EQ(dialogs->choose_directory(nullptr, "Choose kestrum root", dir), std::nullopt);
  // A chooser that never opened could also give nullopt, so the result alone would not prove a
  // cancel.
  EXPECT_NE(seen, nullptr);
  when_modal([](QWidget* modal) { QMetaObject::invokeMethod(modal, "reject"); });
  EXPECT_EQ(dialogs->choose_file(nullptr, "Pick ISO", "ISO files (*.iso)", dir), std::nullopt);
  EXPECT_NE(seen, nullptr);
}

// The button of `modal` whose text is `text`, or null.
QPushButton* button_named(QWidget* modal, const QString& text) {
  for (auto* candidate : modal->findChildren<QPushButton*>()) {
    // The ampersand marks the shortcut letter, so "&Write" is found as "Write".
    if (candidate->text().remove('&') == text)
      return candidate;
  }
  return nullptr;
}

TEST_F(QtDialogsTest, ConfirmationOffersTheVerbAndCancelWithCancelTheDefault) {
  for (const QString& pressed : {QString("Write"), QString("Cancel")}) {
    SCOPED_TRACE(pressed.toStdString());
    bool cancel_is_default = false;
    when_modal([&](QWidget* modal) {
      EXPECT_EQ(modal->windowTitle(), "Write to Drive");
      QPushButton* cancel = button_named(modal, "Cancel");
      ASSERT_NE(button_named(modal, "Write"), nullptr);
      ASSERT_NE(cancel, nullptr);
      // Noted while the dialog is still open; the click on the next line ends it.
      cancel_is_default = cancel->isDefault();
      QTest::mouseClick(button_named(modal, pressed), Qt::LeftButton);
    });
    const bool acted =
        dialogs->confirm(nullptr, "Write to Drive", "All data will be lost.", "Write");
    ASSERT_NE(seen, nullptr);
    EXPECT_TRUE(cancel_is_default);
    EXPECT_EQ(acted, pressed == "Write");
  }
}

TEST_F(QtDialogsTest, DriveChooserGivesTheSelectedDevice) {
  const auto listed = [] {
    return QList<Dialogs::DriveEntry>{{"/dev/teststick", "/dev/teststick stick"},
                                      {"/dev/testcard", "/dev/testcard card"}};
  };
  when_modal([](QWidget* modal) {
    auto* list = modal->findChild<QListWidget*>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 2);
    // Selects the second entry, so a chooser that just returned the first would fail.
    list->item(1)->setSelected(true);
    QTest::mouseClick(button_named(modal, "Choose"), Qt::LeftButton);
  });
  EXPECT_EQ(dialogs->choose_drive(nullptr, "Write to Drive", "Choose", false, listed),
            QStringList{"/dev/testcard"});
  when_modal([](QWidget* modal) { QMetaObject::invokeMethod(modal, "reject"); });
  EXPECT_EQ(dialogs->choose_drive(nullptr, "Write to Drive", "Choose", false, listed),
            std::nullopt);
  // Where several may be chosen, both are given, in the order listed.
  when_modal([](QWidget* modal) {
    auto* list = modal->findChild<QListWidget*>();
    ASSERT_NE(list, nullptr);
    // Selected in reverse, so the expected order can only come from the list and not from the
    // order of selection.
    list->item(1)->setSelected(true);
    list->item(0)->setSelected(true);
    QTest::mouseClick(button_named(modal, "Choose"), Qt::LeftButton);
  });
  EXPECT_EQ(dialogs->choose_drive(nullptr, "Write to Drive", "Choose", true, listed),
            (QStringList{"/dev/teststick", "/dev/testcard"}));
  EXPECT_NE(seen, nullptr);
}

// The three calls share one signature, so a member pointer takes them through the same checks,
// with the icon as the only difference.
TEST_F(QtDialogsTest, MessageBoxesShowTitleAndTextUntilClosed) {
  using Show = void (Dialogs::*)(QWidget*, const QString&, const QString&);
  struct Case {
    Show show;
    QMessageBox::Icon icon;
  };
  for (const Case& c : {Case{&Dialogs::warning, QMessageBox::Warning},
                        Case{&Dialogs::information, QMessageBox::Information},
                        Case{&Dialogs::error, QMessageBox::Critical}}) {
    when_modal([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->windowTitle(), "Quillfen");
      EXPECT_EQ(box->text(), "Pick a local ISO first");
      EXPECT_EQ(box->icon(), c.icon);
      box->button(QMessageBox::Ok)->click();
    });
    ((*dialogs).*c.show)(nullptr, "Quillfen", "Pick a local ISO first");
    EXPECT_NE(seen, nullptr);
  }
}

TEST_F(QtDialogsTest, ChoosersStartInTheGivenFolder) {
  ASSERT_TRUE(QDir(dir).mkpath("start/here"));
  const QString start = QDir::cleanPath(dir + "/start/here");
  QString shown;
  // The cast is tested with a plain if, so reject is sent for any widget. With the wrong kind of
  // dialog, shown stays empty and the comparison fails.
  const auto note_and_cancel = [&](QWidget* modal) {
    if (auto* chooser = qobject_cast<QFileDialog*>(modal))
      shown = QDir::cleanPath(chooser->directory().absolutePath());
    QMetaObject::invokeMethod(modal, "reject");
  };
  when_modal(note_and_cancel);
  dialogs->choose_directory(nullptr, "Choose output folder", start);
  EXPECT_EQ(shown, start);
  // Otherwise the folder noted from the first chooser could satisfy the check on the second.
  shown.clear();
  when_modal(note_and_cancel);
  dialogs->choose_file(nullptr, "Choose ISO file", "ISO files (*.iso)", start);
  EXPECT_EQ(shown, start);
}

TEST_F(QtDialogsTest, QuestionsAnswerWithTheirVerbsAndDefaultToTheSafeOne) {
  struct Case {
    QString press;  // a button text, or empty for Escape
    bool accepted;
  };
  for (const Case& c : {Case{"Remove", true}, Case{"Cancel", false}, Case{"", false}}) {
    SCOPED_TRACE(c.press.toStdString());
    QStringList texts;
    QString default_text;
    when_modal([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->windowTitle(), "Quillfen");
      EXPECT_EQ(box->text(), "Remove a.iso?");
      // Each verb is reached with Alt and its first letter.
      for (QAbstractButton* button : box->buttons()) {
        EXPECT_TRUE(button->text().startsWith('&')) << button->text().toStdString();
        texts << QString(button->text()).remove('&');
      }
      // Without a default button the text stays empty and fails the comparison with "Cancel"
      // below.
      if (box->defaultButton())
        default_text = QString(box->defaultButton()->text()).remove('&');
      if (c.press.isEmpty()) {
        QTest::keyClick(box, Qt::Key_Escape);
        return;
      }
      for (QAbstractButton* button : box->buttons()) {
        if (QString(button->text()).remove('&') == c.press)
          button->click();
      }
    });
    EXPECT_EQ(dialogs->question(nullptr, "Quillfen", "Remove a.iso?", "Remove", "Cancel"),
              c.accepted);
    // The order of a message box's buttons depends on the platform's style, so only the set of
    // texts is compared.
    texts.sort();
    EXPECT_EQ(texts, (QStringList{"Cancel", "Remove"}));
    EXPECT_EQ(default_text, "Cancel");
  }
}

}  // namespace
