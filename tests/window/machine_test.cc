// "Start in Virtual Machine": the item starts as a job that lasts as long as
// the machine, the window stays live meanwhile, and Cancel stops it. The
// machines run headless and emulated: this test process hides /dev/kvm in a
// mount namespace of its own.
#include <sched.h>
#include <sys/mount.h>

#include <QAction>
#include <QMenu>
#include <QPlainTextEdit>
#include <filesystem>

#include "index/boot_table.h"
#include "tests/support/bootable_image.h"
#include "tests/window/window_fixture.h"
#include "window/machine_notice.h"

namespace window_test {
namespace {

using quillfen_test::BootPlatforms;

class MachineTest : public WindowTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("/dev/null", "/dev/kvm", nullptr, MS_BIND, nullptr), 0);
    fs::create_directories(home / "run");
    open_window();
  }

  std::int64_t add_image(bool waits) {
    const std::string image = home / "grub.iso";
    if (!quillfen_test::make_bootable_image(image, home / "work", BootPlatforms::bios, waits))
      return 0;
    const std::int64_t id = app->current().archive->ingest_file(image);
    app->refresh_table();
    select_item(id);
    app->set_boot_setup([this](kestrum::BootOptions& options) {
      options.headless = true;
      options.memory_mib = 256;
      options.serial_path = serial;
    });
    return id;
  }

  bool left_nothing() const { return fs::is_empty(home / "run"); }

  const std::string serial = home / "serial.txt";
  ScopedEnv runtime{"XDG_RUNTIME_DIR", home / "run"};
};

// The job line shows what the user should know and never the start, by the
// notice's kind whatever its text says.
TEST(MachineNoticeLine, TheKindDecidesWhatTheJobLineShows) {
  using kestrum::BootNoticeKind;
  const QString label = "Running grub.iso in a virtual machine";
  const std::string no_kvm = "KVM is not available: the machine runs emulated and slowly";
  const std::string failed = "KVM could not run the machine: it runs emulated and slowly";
  struct Case {
    BootNoticeKind kind;
    std::string text;
    std::optional<QString> shown;
  };
  const std::vector<Case> cases = {
      {BootNoticeKind::no_kvm, no_kvm, label + ". " + QString::fromStdString(no_kvm)},
      {BootNoticeKind::kvm_failed, failed, label + ". " + QString::fromStdString(failed)},
      {BootNoticeKind::starting, "Starting grub.iso (BIOS, TCG)", std::nullopt},
      // Text that reads like the other kind changes nothing.
      {BootNoticeKind::starting, no_kvm, std::nullopt},
      {BootNoticeKind::no_kvm, "Starting soon", label + ". Starting soon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kestrum::window::machine_notice_line(label, {c.kind, c.text}), c.shown);
  }
}

TEST_F(MachineTest, CancelStopsTheMachineWhileTheWindowStaysLive) {
  const std::int64_t id = add_image(/*waits=*/true);
  ASSERT_NE(id, 0);
  // The sidebar button.
  click("Start in Virtual Machine");
  ASSERT_TRUE(
      wait_for_status("Running grub.iso in a virtual machine. KVM is not available: the "
                      "machine runs emulated and slowly"));
  ASSERT_TRUE(wait_until([&] { return read_file(serial).find("waiting") != std::string::npos; }));
  // The window answers while the machine runs: another item command works.
  app->refresh_table();
  EXPECT_TRUE(app->jobs().running());
  click("Cancel");
  ASSERT_TRUE(wait_until([&] { return !app->jobs().running(); }));
  const auto last = kestrum::last_boot(*index(), id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->result, "stopped");
  EXPECT_TRUE(left_nothing());
}

TEST_F(MachineTest, AMachineThatPowersOffEndsTheJobAndTheDetailShowsTheStart) {
  const std::int64_t id = add_image(/*waits=*/false);
  ASSERT_NE(id, 0);
  // The item table's context menu.
  for (QAction* entry : app->item_menu()->actions()) {
    if (entry->text() == "Start in Virtual Machine")
      entry->trigger();
  }
  ASSERT_TRUE(wait_for_status("Virtual machine powered off"));
  EXPECT_NE(read_file(serial).find("started under bios"), std::string::npos);
  const auto last = kestrum::last_boot(*index(), id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->result, "powered off");
  EXPECT_TRUE(wait_until([&] {
    return app->detail_pane()->toPlainText().contains(
        QString::fromStdString("\nLast Started: " + last->started_at + " (BIOS, TCG)\n"));
  })) << app->detail_pane()->toPlainText().toStdString();
  EXPECT_TRUE(left_nothing());
}

}  // namespace
}  // namespace window_test
