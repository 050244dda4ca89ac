// Dropping a file anywhere on the shown window, as the toolkit delivers it:
// to the widget under the pointer that takes drops, or its nearest ancestor.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QUrl>
#include <QWindow>

#include "tests/window/window_fixture.h"

namespace window_test {
namespace {

class DropTest : public WindowTest {
 protected:
  void SetUp() override {
    open_window();
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
  }

  // Drags `mime` over the centre of `target` and drops it there, through the
  // window's platform window, with the events the toolkit sends for a drag
  // from another program; returns whether the drop was accepted.
  bool drop_on(QWidget* target, const QMimeData& mime) {
    const QPointF at = target->mapTo(app.get(), target->rect().center());
    QWindow* window = app->windowHandle();
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    // An accepted enter makes the following move accepted from the start.
    QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    if (enter.isAccepted() && enter.dropAction() != Qt::IgnoreAction) {
      move.setDropAction(enter.dropAction());
      move.accept();
    }
    QCoreApplication::sendEvent(window, &move);
    if (!move.isAccepted() || move.dropAction() == Qt::IgnoreAction) {
      QDragLeaveEvent leave;
      QCoreApplication::sendEvent(window, &leave);
      return false;
    }
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &drop);
    return drop.isAccepted() && drop.dropAction() != Qt::IgnoreAction;
  }
};

TEST_F(DropTest, AFileDroppedOnAnyPartOfTheWindowFillsTheLocalIsoEntry) {
  const std::string iso = home / "dropped image.iso";
  write_file(iso, "iso");
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile(QString::fromStdString(iso))});
  // File managers offer the same file as text too.
  files.setText(QUrl::fromLocalFile(QString::fromStdString(iso)).toString());
  app->detail_pane()->setPlainText("detail text");
  type("Download URL", "https://example.org/a.iso");

  const std::vector<std::pair<std::string, QWidget*>> targets = {
      {"detail area", app->detail_pane()},
      {"item table", app->item_table()},
      {"download URL entry", entry("Download URL")},
      {"local ISO entry", entry("Local ISO")},
      {"status line", app->job_area().status_label()},
  };
  for (const auto& [label, target] : targets) {
    SCOPED_TRACE(label);
    type("Local ISO", "");
    EXPECT_TRUE(drop_on(target, files));
    EXPECT_EQ(app->sidebar().file_text()->get().toStdString(), iso);
    EXPECT_EQ(entry("Local ISO")->text().toStdString(), iso);
    EXPECT_EQ(app->detail_pane()->toPlainText(), "detail text");
    EXPECT_EQ(entry("Download URL")->text(), "https://example.org/a.iso");
  }
  EXPECT_FALSE(app->jobs().running());
}

TEST_F(DropTest, TextAndWebLinksAreNotTakenForAFile) {
  QMimeData web;
  web.setUrls({QUrl("https://example.org/a.iso")});
  EXPECT_FALSE(drop_on(app->item_table(), web)) << "the window takes local files only";
  drop_on(app->detail_pane(), web);  // the detail area may take it as text
  EXPECT_EQ(app->sidebar().file_text()->get(), "");

  // Plain text still goes where text goes.
  QMimeData text;
  text.setText("typed by drag");
  type("Download URL", "");
  EXPECT_TRUE(drop_on(entry("Download URL"), text));
  EXPECT_EQ(entry("Download URL")->text(), "typed by drag");
  EXPECT_EQ(app->sidebar().file_text()->get(), "");
}

}  // namespace
}  // namespace window_test
