// "Write to Drive...": the drive chooser, the confirmation and the write with
// its read-back as one job, on loop devices presented as USB sticks.
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <thread>

#include "archive/rules.h"
#include "engine/drives/drive_text.h"
#include "index/write_table.h"
#include "tests/support/loop_device.h"
#include "tests/support/presented_drives.h"
#include "tests/support/shared_helpers.h"
#include "tests/window/window_fixture.h"
#include "window/drive_chooser.h"

namespace window_test {
namespace {

using quillfen_test::LoopDevice;
using quillfen_test::PresentedDrives;

using quillfen_test::MiB;

// Opening for writing, held until the test lets it go.
struct Gate {
  // Atomic because the job raises it from its own thread while the test's thread polls it.
  std::atomic<bool> reached{false};
  // Goes from false to true once; the opening polls it and continues after the change.
  std::atomic<bool> open{false};
};

// Presented drives whose opening for writing waits at the gate, so that a
// test can cancel while the job is under way.
class GatedDrives : public PresentedDrives {
 public:
  // Copies the presented drives, so the gated system lists the same sticks. The gate is shared
  // rather than copied: the test and the drive system must see the same two flags.
  explicit GatedDrives(const PresentedDrives& drives, std::shared_ptr<Gate> gate)
      : PresentedDrives(drives), _gate(std::move(gate)) {}
  // Reports its arrival first, then blocks, and only then really opens the drive through the base
  // class. Between the two flags the job is certainly running and has no descriptor from this call
  // yet.
  kestrum::UniqueFd open_for_writing(const kestrum::Drive& drive) override {
    _gate->reached = true;
    while (!_gate->open.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return PresentedDrives::open_for_writing(drive);
  }

 private:
  std::shared_ptr<Gate> _gate;
};

// Each test starts with the window open and one ingested item, debian.iso, selected. It then
// presents its own loop devices, installs a drive system and queues the dialog answers before
// triggering the menu action.
class DriveWriteTest : public WindowTest {
 protected:
  // The window comes first because it provides the archive. The image is ingested directly, not
  // through a button, so the table has to be refreshed before the new row can be selected.
  void SetUp() override {
    open_window();
    fs::create_directories(home / "src");
    // The length is 300 bytes past a whole number of MiB, so the image ends in the middle of a
    // 512-byte sector and the write has to cope with an uneven tail.
    image = sample_bytes(MiB + 300, 3);
    write_file(home / "src/debian.iso", image);
    id = app->current().archive->ingest_file(home / "src/debian.iso");
    app->refresh_table();
    select_item(id);
  }

  // The confirmation's text for the presented stick `loop` with serial S1;
  // the test image has no partition table, which it says before the question.
  QString confirmation(const LoopDevice& loop) const {
    // The size is fixed at 4 MiB, so the text only matches loop devices created with that size.
    return QString::fromStdString(
        loop.device() + ": Quillfen TestStick, " + kestrum::human_bytes(4 * MiB) +
        ", serial S1\n\ndebian.iso has no partition table: a computer will not start from a stick "
        "written with it\n\nAll data on " +
        loop.device() + " will be lost. Write debian.iso?");
  }

  // The stick is larger than the image, so only its first `size` bytes can be compared. A shorter
  // file gives a shorter string, which fails the comparison instead of throwing.
  std::string head_of(const std::string& path, std::size_t size) const {
    return read_file(path).substr(0, size);
  }

  std::string image;
  std::int64_t id = 0;
  // The installed factories copy this each time they are called, so a drive presented before the
  // action is triggered is seen by it.
  PresentedDrives drives;
};

TEST_F(DriveWriteTest, AChosenConfirmedDriveIsWrittenReadBackAndShown) {
  LoopDevice loop(home / "stick.img", 4 * MiB);
  REQUIRE_LOOP_DEVICE(loop);
  drives.present(loop.device(), "S1");
  app->set_drive_system([this] { return std::make_unique<PresentedDrives>(drives); });

  const QString pass =
      QString::fromStdString("Wrote debian.iso to " + loop.device() + " and read it back: PASS");
  // All answers are queued before the action is triggered, in the order the dialogs come: chooser,
  // confirmation, result.
  dialogs->queue_drive(QString::fromStdString(loop.device()));
  dialogs->queue_confirm(true, confirmation(loop));
  dialogs->expect_information(pass);
  trigger_item_action("Write to Drive...");
  ASSERT_TRUE(wait_for_status("Drive written and read back"));
  // The status text and the result dialog are waited for separately, as seeing one does not show
  // that the other has come.
  ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));

  // The chooser listed the stick as `kestrum drives` does, tabs widened.
  const auto listed = dialogs->calls_of(ScriptedDialogs::Kind::drive);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].text,
            QString::fromStdString(loop.device() + "   " + kestrum::human_bytes(4 * MiB) +
                                   "   Quillfen TestStick   S1   -"));
  // Reads the backing file directly, so the check does not lean on the job's own read-back.
  EXPECT_EQ(head_of(loop.backing(), image.size()), image);
  const auto last = kestrum::last_write(*index(), id);
  ASSERT_TRUE(last.has_value());
  // The line breaks and the lines that follow pin the place of the last-written line in the
  // details, not just its presence.
  EXPECT_TRUE(app->detail_pane()->toPlainText().contains(
      QString::fromStdString("\n" + kestrum::last_written_line(last) +
                             "\nOn Media: none\nLast Started: never\nSystem: ")));
  EXPECT_TRUE(statuses.contains("Drive written and read back"));
}

// Stops the command at both points where the user can back out: no drive chosen, then a drive
// chosen but the confirmation declined. Neither may start a job, so there is nothing to wait for
// before checking.
TEST_F(DriveWriteTest, DecliningOrCancellingTheChooserWritesNothing) {
  LoopDevice loop(home / "stick.img", 4 * MiB);
  REQUIRE_LOOP_DEVICE(loop);
  drives.present(loop.device(), "S1");
  app->set_drive_system([this] { return std::make_unique<PresentedDrives>(drives); });
  dialogs->queue_drive(std::nullopt);
  trigger_item_action("Write to Drive...");
  dialogs->queue_drive(QString::fromStdString(loop.device()));
  dialogs->queue_confirm(false, confirmation(loop));
  trigger_item_action("Write to Drive...");
  EXPECT_FALSE(app->jobs().running());
  // Zeros at the start of the backing file show that not even the first bytes of the image
  // arrived.
  EXPECT_EQ(head_of(loop.backing(), image.size()), std::string(image.size(), '\0'));
  EXPECT_FALSE(kestrum::last_write(*index(), id).has_value());
}

TEST_F(DriveWriteTest, CancelLeavesAPartialImageAndSaysSo) {
  LoopDevice loop(home / "stick.img", 4 * MiB);
  REQUIRE_LOOP_DEVICE(loop);
  drives.present(loop.device(), "S1");
  auto gate = std::make_shared<Gate>();
  // The gate is captured by value, so the factory and the drive systems it makes keep it alive
  // together with the test.
  app->set_drive_system([this, gate] { return std::make_unique<GatedDrives>(drives, gate); });
  dialogs->queue_drive(QString::fromStdString(loop.device()));
  dialogs->queue_confirm(true);
  dialogs->expect_warning("The drive holds a partial image");
  trigger_item_action("Write to Drive...");
  // Cancelling any earlier could come before the job has reached the drive.
  ASSERT_TRUE(wait_until([&] { return gate->reached.load(); }));
  click("Cancel");
  // Opened only after the click. The other way round, an image of about 1 MiB could be written
  // completely before the cancel arrived.
  gate->open = true;
  ASSERT_TRUE(wait_for_status("Write cancelled"));
  ASSERT_TRUE(wait_until([&] { return !app->jobs().running(); }));
  const auto last = kestrum::last_write(*index(), id);
  ASSERT_TRUE(last.has_value());
  // Unlike a declined confirmation, a cancelled write does leave a record in the index.
  EXPECT_EQ(last->result, "cancelled");
}

TEST_F(DriveWriteTest, SeveralChosenDrivesAreWrittenAtOnceEachWithItsLine) {
  LoopDevice a(home / "a.img", 4 * MiB), b(home / "b.img", 4 * MiB);
  REQUIRE_LOOP_DEVICE(a);
  REQUIRE_LOOP_DEVICE(b);
  drives.present(a.device(), "S1");
  drives.present(b.device(), "S2");
  app->set_drive_system([this] { return std::make_unique<PresentedDrives>(drives); });
  // Only this line is repeated for each drive; the partition note and the final question appear
  // once for all of them.
  const auto described = [](const LoopDevice& loop, const std::string& serial) {
    return loop.device() + ": Quillfen TestStick, " + kestrum::human_bytes(4 * MiB) + ", serial " +
           serial;
  };
  // One answer carries both choices, separated by a line break.
  dialogs->queue_drive(QString::fromStdString(a.device() + "\n" + b.device()));
  dialogs->queue_confirm(
      true, QString::fromStdString(
                described(a, "S1") + "\n" + described(b, "S2") +
                "\n\ndebian.iso has no partition table: a computer will not start from a "
                "stick written with it\n\nAll data on " +
                a.device() + ", " + b.device() + " will be lost. Write debian.iso?"));
  // The result lines are expected in the order of choice, a before b, whichever write finishes
  // first.
  dialogs->expect_information(QString::fromStdString(
      "Wrote debian.iso to " + a.device() + " and read it back: PASS\nWrote debian.iso to " +
      b.device() + " and read it back: PASS"));
  trigger_item_action("Write to Drive...");
  ASSERT_TRUE(wait_for_status("Drives written and read back"));
  ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));
  EXPECT_TRUE(statuses.contains("Writing to 2 drives..."));
  EXPECT_EQ(head_of(a.backing(), image.size()), image);
  EXPECT_EQ(head_of(b.backing(), image.size()), image);
}

TEST_F(DriveWriteTest, CheckADriveSaysWhichImageItHoldsAndTheDetailsShowIt) {
  LoopDevice loop(home / "stick.img", 4 * MiB);
  REQUIRE_LOOP_DEVICE(loop);
  {
    // Puts the image on the stick without a write job. The replaced range is as long as the image,
    // so the backing file keeps its 4 MiB size.
    std::string on_stick = read_file(loop.backing());
    on_stick.replace(0, image.size(), image);
    write_file(loop.backing(), on_stick);
  }
  // Mounted or refused for writing, a drive may still be checked.
  drives.present(loop.device(), "S1", [](kestrum::Drive& d) { d.mount_points = {"/srv/stick"}; });
  app->set_drive_system([this] { return std::make_unique<PresentedDrives>(drives); });
  dialogs->queue_drive(QString::fromStdString(loop.device()));
  dialogs->expect_information(QString::fromStdString(loop.device() + " holds item " +
                                                     std::to_string(id) + " debian.iso: PASS"));
  trigger_item_action("Check a Drive...");
  ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));
  ASSERT_TRUE(wait_until([&] { return !app->jobs().running(); }));
  const auto listed = dialogs->calls_of(ScriptedDialogs::Kind::drive);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].title, "Check a Drive");
  const auto last = kestrum::last_check(*index(), id);
  ASSERT_TRUE(last.has_value());
  // The details may be redrawn after the job has ended, so their text is polled rather than read
  // once.
  ASSERT_TRUE(wait_until([&] {
    return app->detail_pane()->toPlainText().contains(
        QString::fromStdString(*kestrum::last_checked_line(last)));
  })) << app->detail_pane()->toPlainText().toStdString();
  // The line identifies the stick by its model and serial, not by its device path.
  EXPECT_EQ(*kestrum::last_checked_line(last),
            "Last Checked: " + last->checked_at + " on Quillfen TestStick [S1] (PASS)");
}

// Drives the chooser directly, without a window. The list callback reads `plugged` by reference,
// so changing that list and calling refill() stands for plugging a drive in or out.
TEST_F(DriveWriteTest, TheChooserFollowsDrivesPluggedInAndOut) {
  QList<kestrum::window::Dialogs::DriveEntry> plugged = {
      {"/dev/teststick", "/dev/teststick stick"}};
  kestrum::window::DriveChooser chooser(nullptr, "Write to Drive", "Choose", true,
                                        [&plugged] { return plugged; });
  auto* list = chooser.findChild<QListWidget*>();
  ASSERT_NE(list, nullptr);
  QPushButton* choose = nullptr;
  for (auto* candidate : chooser.findChildren<QPushButton*>()) {
    // A button's text can contain an '&' that marks its shortcut key, so it is removed before
    // comparing.
    if (QString(candidate->text()).remove('&') == "Choose")
      choose = candidate;
  }
  ASSERT_NE(choose, nullptr);
  ASSERT_EQ(list->count(), 1);
  // Even a single listed drive is not preselected; the user has to pick it.
  EXPECT_FALSE(choose->isEnabled());
  list->item(0)->setSelected(true);
  EXPECT_TRUE(choose->isEnabled());

  plugged.append(kestrum::window::Dialogs::DriveEntry{"/dev/testcard", "/dev/testcard card"});
  chooser.refill();
  ASSERT_EQ(list->count(), 2);
  EXPECT_TRUE(list->item(0)->isSelected()) << "the chosen stick stays chosen";

  // The card moves from row 1 to row 0, where the selected stick was. The selection must go with
  // the stick and not pass to whatever now has its row.
  plugged.removeFirst();
  chooser.refill();
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(list->item(0)->text(), "/dev/testcard card");
  EXPECT_FALSE(choose->isEnabled()) << "the chosen stick was pulled out";
  // A click on the disabled button must not produce an answer.
  QTest::mouseClick(choose, Qt::LeftButton);
  EXPECT_FALSE(chooser.chosen().has_value());
}

}  // namespace
}  // namespace window_test
