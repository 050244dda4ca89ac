// A job's result stays on the status line until the next action, whatever
// the live refresh does meanwhile, and every text the status line showed can
// be read again in the activity view.
#include <QApplication>
#include <QLabel>
#include <QRegularExpression>

#include "tests/window/window_fixture.h"

namespace window_test {
namespace {

class StatusResultsTest : public WindowTest {
 protected:
  void show_window() {
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    QApplication::setActiveWindow(app.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
  }

  // Ingests a fresh image through the window and waits for its report.
  void ingest(const std::string& name, unsigned seed) {
    const std::string path = home / name;
    write_file(path, sample_bytes(300000, seed));
    type("Local ISO", QString::fromStdString(path));
    click("Ingest Local ISO");
    ASSERT_TRUE(wait_for_job_reported());
  }
};

TEST_F(StatusResultsTest, AResultOutlastsThePollAndTheLiveRefresh) {
  open_window();
  ingest("debian.iso", 1);
  EXPECT_EQ(status(), "Stored debian.iso as direct");
  ASSERT_EQ(rows(), 1);

  // Several poll periods later, and after another process added an item
  // that the table picked up on its own, the result is still there.
  statuses.clear();
  add_item("other.iso", "linux", kDigestB);
  ASSERT_TRUE(wait_until([&] { return rows() == 2; }));
  QTest::qWait(500);
  EXPECT_EQ(status(), "Stored debian.iso as direct");
  EXPECT_TRUE(statuses.isEmpty()) << statuses.join(" | ").toStdString();

  // The next action replaces it.
  click("Refresh Index");
  EXPECT_EQ(status(), "Index refreshed");
}

TEST_F(StatusResultsTest, TheActivityViewShowsEveryStatusTextSinceTheWindowOpened) {
  open_window();
  show_window();
  ingest("debian.iso", 2);
  click("Refresh Index");

  dialogs->expect_text();
  QTest::keyClick(app.get(), Qt::Key_L, Qt::ControlModifier);
  ASSERT_EQ(dialogs->pending(), 0u);
  const auto shown = dialogs->calls_of(ScriptedDialogs::Kind::text);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Activity");
  const QStringList lines = shown[0].text.split('\n');
  // Each line is time-stamped as the log file's entries are.
  const QRegularExpression stamped(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] .+$)");
  for (const QString& line : lines)
    EXPECT_TRUE(stamped.match(line).hasMatch()) << line.toStdString();
  QStringList texts;
  for (const QString& line : lines)
    texts << line.mid(22);
  const QString root = QString::fromStdString(default_root());
  EXPECT_EQ(texts, (QStringList{"Ready", "Kestrum initialized at " + root, "Index refreshed",
                                "Ingesting local ISO...", "Ingesting debian.iso (292.97 KB)",
                                "Stored debian.iso as direct", "Index refreshed"}));

  // A click on the status line opens the same view.
  dialogs->expect_text();
  QTest::mouseClick(app->job_area().status_label(), Qt::LeftButton);
  EXPECT_EQ(dialogs->pending(), 0u);
  EXPECT_EQ(dialogs->calls_of(ScriptedDialogs::Kind::text).back().text, shown[0].text);
}

}  // namespace
}  // namespace window_test
