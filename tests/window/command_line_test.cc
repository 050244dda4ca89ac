// The program's command line: files a file manager opens with the program,
// and the answers given without a window.
#include <QProcess>
#include <QProcessEnvironment>
#include <sstream>

#include "tests/support/built_paths.h"
#include "tests/support/iso_image.h"
#include "tests/window/window_fixture.h"
#include "window/quillfen_command_line.h"

namespace window_test {
namespace {

using quillfen_test::iso_image;

// What read_quillfen_command_line made of `words` (after the program name).
struct Read {
  // The tests use two parts of it: `files`, and `exit_status`, which tests false when the words
  // give no reason to answer and leave.
  kestrum::window::QuillfenCommandLine command_line;
  std::string out;
  std::string err;
};
// Takes the words by value because it adds the program name in front and hands out writable
// pointers into the strings.
Read read_command_line(std::vector<std::string> words) {
  // The name goes in before any pointer is taken: an insert moves the strings, and a short
  // string's characters can move with it, which would leave earlier pointers dangling.
  words.insert(words.begin(), "quillfen");
  std::vector<char*> argv;
  // Iterates by reference, since the address of a loop copy's characters would be dead after each
  // round.
  for (std::string& word : words)
    argv.push_back(word.data());
  std::ostringstream out;
  std::ostringstream err;
  // The two texts start empty and are filled below, once the call has written to the streams.
  Read read{kestrum::window::read_quillfen_command_line(static_cast<int>(argv.size()), argv.data(),
                                                        out, err),
            {},
            {}};
  read.out = out.str();
  read.err = err.str();
  return read;
}

class CommandLineTest : public WindowTest {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test goes on with a window
  // that never appeared.
  void SetUp() override {
    open_window();
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
  }

  // The job started last has ended and the table has been refilled.
  bool wait_for_refresh() {
    // Both conditions are needed: a job that no longer runs does not yet mean that the window has
    // finished its follow-up, for which the hidden cancel button stands.
    return wait_until(
        [&] { return !app->jobs().running() && app->job_area().cancel_button()->isHidden(); });
  }
};

TEST_F(CommandLineTest, OneFileFillsTheLocalIsoEntryAndStartsNothing) {
  fs::create_directories(home / "Downloads");
  const std::string iso = home / "Downloads/x.iso";
  write_file(iso, iso_image("X", 2000, 1));
  const Read read = read_command_line({iso});
  ASSERT_FALSE(read.command_line.exit_status);
  // Joining the two texts checks with one comparison that neither stream was written to.
  EXPECT_EQ(read.out + read.err, "");

  app->offer_files(read.command_line.files);
  EXPECT_EQ(entry("Local ISO")->text().toStdString(), iso);
  EXPECT_EQ(app->sidebar().file_text()->get().toStdString(), iso);
  EXPECT_FALSE(app->jobs().running()) << "nothing is copied before the press";
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(dialogs->calls().empty());

  // The press ingests it, as for a file picked in the window.
  click("Ingest Local ISO");
  // Waits for the row as well, because the job can be over before the table shows its result.
  ASSERT_TRUE(wait_until([this] { return !app->jobs().running() && rows() == 1; }));
  EXPECT_EQ(cell(0, 1), "x.iso");
}

TEST_F(CommandLineTest, FileNamesAreMadeAbsoluteAndMayStartWithADash) {
  fs::create_directories(home / "work");
  ScopedCwd cwd(home / "work");
  // Read back from the system instead of built from `home`, so that the expected paths still match
  // if the temporary folder is reached through a symbolic link.
  const std::string work = fs::current_path();
  struct Case {
    std::vector<std::string> words;
    QStringList files;
  };
  // No words give no files and no exit status. `../b.iso` is resolved from `work` to its parent
  // folder with no `..` left in the path, `/srv/c.iso` stays as it is, and `--` ends the options,
  // so `-odd.iso` counts as a file.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"a.iso"}, {QString::fromStdString(work + "/a.iso")}},
      {{"../b.iso", "/srv/c.iso"},
       {QString::fromStdString(fs::path(work).parent_path() / "b.iso"),
        QStringLiteral("/srv/c.iso")}},
      {{"--", "-odd.iso"}, {QString::fromStdString(work + "/-odd.iso")}},
      {{"dir with space/d e.iso"}, {QString::fromStdString(work + "/dir with space/d e.iso")}},
  };
  for (const Case& c : cases) {
    const Read read = read_command_line(c.words);
    EXPECT_FALSE(read.command_line.exit_status);
    EXPECT_EQ(read.command_line.files, c.files);
  }
  // The entry shows the path made absolute.
  app->offer_files(read_command_line({"a.iso"}).command_line.files);
  EXPECT_EQ(entry("Local ISO")->text().toStdString(), work + "/a.iso");
}

TEST_F(CommandLineTest, SeveralFilesAreImportedAsOneJobOnlyAfterYes) {
  fs::create_directories(home / "src");
  QStringList files;
  for (const std::string name : {"one.iso", "two.iso", "three.iso"}) {
    // The calls for one.iso and two.iso differ only in the name, as both names have 7 characters;
    // three.iso passes 9.
    write_file(home / ("src/" + name), iso_image(name, 2000, static_cast<unsigned>(name.size())));
    files << QString::fromStdString(home / ("src/" + name));
  }
  // The question shows bare names, without folders, in the order in which the files were offered.
  const QString question = "Ingest these 3 files into the archive?\n\none.iso\ntwo.iso\nthree.iso";

  // No: nothing copied, nothing started, the entry left alone.
  type("Local ISO", "/typed/before.iso");
  dialogs->queue_question(false, question);
  app->offer_files(files);
  // Nothing left pending proves that the question was really asked; otherwise the checks below
  // would also pass if the offer had been ignored.
  EXPECT_EQ(dialogs->pending(), 0U);
  EXPECT_FALSE(app->jobs().running());
  EXPECT_FALSE(fs::exists(default_root() + "/isos/one.iso"));
  EXPECT_EQ(entry("Local ISO")->text(), "/typed/before.iso");

  // Yes: one job for all of them, as for a drop of the same files.
  statuses.clear();
  dialogs->queue_question(true, question);
  app->offer_files(files);
  ASSERT_TRUE(wait_for_refresh()) << statuses.join(" | ").toStdString();
  // One such status for three files shows a single job; a job per file would have reported it
  // three times.
  EXPECT_EQ(statuses.count("Importing files..."), 1) << statuses.join(" | ").toStdString();
  EXPECT_TRUE(statuses.contains("3 files: 3 ingested, 0 skipped, 0 failed"))
      << statuses.join(" | ").toStdString();
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(entry("Local ISO")->text(), "/typed/before.iso");
}

TEST_F(CommandLineTest, AQuestionAboutManyFilesListsTheFirstTen) {
  QStringList files;
  // These files are never created: the answer is no, so only the wording of the question matters.
  for (int i = 1; i <= 12; ++i)
    files << QString::fromStdString(home / ("f" + std::to_string(i) + ".iso"));
  dialogs->queue_question(false);
  app->offer_files(files);
  const auto asked = dialogs->calls_of(ScriptedDialogs::Kind::question);
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_TRUE(asked[0].text.startsWith("Ingest these 12 files into the archive?\n\nf1.iso\n"));
  // With 12 files and 10 names shown, 12 - 10 = 2 are left for the last line.
  EXPECT_TRUE(asked[0].text.endsWith("\nf10.iso\nand 2 more")) << asked[0].text.toStdString();
  EXPECT_FALSE(app->jobs().running());
}

// The built program, run with neither a display nor Qt's offscreen platform.
struct ProgramRun {
  int status;
  std::string out;
  std::string err;
};
ProgramRun run_program(const QStringList& arguments, const std::string& home) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Removed because the tests' own environment may set them, and the program would then find a
  // platform to open its window on.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    environment.remove(name);
  environment.insert("HOME", QString::fromStdString(home));
  QProcess program;
  program.setProcessEnvironment(environment);
  program.start(QUILLFEN_BINARY, arguments);
  // EXPECT and not ASSERT, because GoogleTest's fatal checks can't be used in a function that
  // returns a value.
  EXPECT_TRUE(program.waitForFinished(30000));
  // Checked before the exit code is used, which means nothing after a crash.
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  return {program.exitCode(), program.readAllStandardOutput().toStdString(),
          program.readAllStandardError().toStdString()};
}

TEST(ProgramCommandLineTest, HelpVersionAndUsageErrorsNeedNoDisplay) {
  // One home serves all four runs, so the check at the end covers each of them.
  TempDir home;
  for (const QString& help : {QStringLiteral("--help"), QStringLiteral("-h")}) {
    const ProgramRun run = run_program({help}, home.path);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("Usage: quillfen [options] [FILE...]\n")) << run.out;
    EXPECT_NE(run.out.find("\n  --version "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n  FILE "), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
  const ProgramRun version = run_program({"--version"}, home.path);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quillfen 0.1.0\n");
  EXPECT_EQ(version.err, "");

  // What is wrong and where the usage is, on two lines.
  const ProgramRun wrong = run_program({"--frobnicate", "a.iso"}, home.path);
  // A usage error gives 2, while the missing display in ProgramTest gives 1, so a script can tell
  // them apart.
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err,
            "quillfen: Unknown option 'frobnicate'.\nRun 'quillfen --help' for usage.\n");
  EXPECT_FALSE(fs::exists(home / "Quillfen")) << "an answer without a window opened the archive";
}

}  // namespace
}  // namespace window_test
