// The scripted dialogs that the window tests rely on must fail a test on
// every mismatch, or a wrong dialog would pass unnoticed.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/window/scripted_dialogs.h"

namespace {

using Kind = ScriptedDialogs::Kind;

// Tests the test double itself: queued steps are used up front first, calls are recorded, and
// mismatches become test failures. The destructor runs verify(), so an instance that leaves scope
// with steps still queued fails as well. The mismatch cases therefore build their instance inside
// EXPECT_NONFATAL_FAILURE, which needs exactly one failure containing the given text.
TEST(ScriptedDialogsTest, AnswersInOrderAndRecordsEveryCall) {
  ScriptedDialogs dialogs;
  dialogs.expect_warning("Pick a local ISO first");
  dialogs.queue_file(QString("/media/a.iso"));
  // A queued nullopt is a cancelled chooser and uses up a step; an empty queue also gives nullopt,
  // but fails a strict instance.
  dialogs.queue_directory(std::nullopt);
  // With no text given, any message matches, here "No such file".
  dialogs.expect_error();
  dialogs.queue_question(true, "Remove a.iso?");

  dialogs.warning(nullptr, "Quillfen", "Pick a local ISO first");
  EXPECT_EQ(dialogs.choose_file(nullptr, "Pick ISO", "ISO files (*.iso)", "/media"),
            "/media/a.iso");
  EXPECT_EQ(dialogs.choose_directory(nullptr, "Choose kestrum root", "/srv"), std::nullopt);
  dialogs.error(nullptr, "Quillfen", "No such file");
  EXPECT_TRUE(dialogs.question(nullptr, "Quillfen", "Remove a.iso?", "Remove", "Cancel"));

  EXPECT_EQ(dialogs.pending(), 0u);
  ASSERT_EQ(dialogs.calls().size(), 5u);
  EXPECT_EQ(dialogs.calls()[1].kind, Kind::file);
  EXPECT_EQ(dialogs.calls()[1].title, "Pick ISO");
  EXPECT_EQ(dialogs.calls()[1].text, "ISO files (*.iso)");
  EXPECT_EQ(dialogs.calls()[1].start, "/media");
  EXPECT_EQ(dialogs.calls()[2].start, "/srv");
  EXPECT_EQ(dialogs.calls()[4].buttons, (QStringList{"Remove", "Cancel"}));
  ASSERT_EQ(dialogs.calls_of(Kind::error).size(), 1u);
  EXPECT_EQ(dialogs.calls_of(Kind::error)[0].text, "No such file");
}

TEST(ScriptedDialogsTest, FailsTheTestOnEveryMismatch) {
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedDialogs dialogs;
        dialogs.warning(nullptr, "Quillfen", "Select an item first");
      },
      "unexpected warning");
  // A step of the wrong kind is still removed, so the destructor adds no second failure.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedDialogs dialogs;
        dialogs.expect_warning();
        dialogs.error(nullptr, "Quillfen", "boom");
      },
      "expected warning, got error");
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedDialogs dialogs;
        dialogs.expect_information("Checksum matches");
        dialogs.information(nullptr, "Quillfen", "Checksum mismatch");
      },
      "expected \"Checksum matches\"");
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedDialogs dialogs;
        dialogs.queue_file(QString("/media/a.iso"));
      },
      "never came: file chooser");
  // verify() empties the queue after reporting, so its second run in the destructor stays silent.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedDialogs dialogs;
        dialogs.expect_error();
        dialogs.verify();
        EXPECT_EQ(dialogs.pending(), 0u);
      },
      "never came: error");
}

// Being lenient only excuses calls made with nothing queued. A queued step that does not match
// would still fail.
TEST(ScriptedDialogsTest, LenientDialogsRecordUnexpectedCallsWithoutFailing) {
  ScriptedDialogs dialogs(/*strict=*/false);
  dialogs.warning(nullptr, "Quillfen", "A job is already running");
  EXPECT_EQ(dialogs.choose_directory(nullptr, "Choose kestrum root", "/srv"), std::nullopt);
  ASSERT_EQ(dialogs.calls().size(), 2u);
  EXPECT_EQ(dialogs.calls()[0].kind, Kind::warning);
  EXPECT_EQ(dialogs.calls()[1].kind, Kind::directory);
}

}  // namespace
