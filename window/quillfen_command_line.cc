/*
 * Turns the program's arguments into either a list of absolute file paths or an exit status,
 * writing its answers to the two streams it is given. A parse error is dealt with first, then
 * --help, then --version; each of them sets exit_status and returns early. The file list is
 * therefore filled only when the program is to go on, and --help wins when both options are given.
 */
#include "window/quillfen_command_line.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QStringList>

#include "archive/constants.h"

namespace kestrum::window {

QuillfenCommandLine read_quillfen_command_line(int argc, char** argv, std::ostream& out,
                                               std::ostream& err) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i)
    arguments.append(QString::fromLocal8Bit(argv[i]));
  // The parser takes the first argument for the program's name.
  if (arguments.isEmpty())
    arguments.append(QStringLiteral("quillfen"));

  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Keeps an archive of ISO disc images in a desktop window."));
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Print this help and exit."));
  const QCommandLineOption version(QStringLiteral("version"),
                                   QStringLiteral("Print the version and exit."));
  parser.addOption(help);
  parser.addOption(version);
  parser.addPositionalArgument(
      QStringLiteral("FILE"),
      QStringLiteral("ISO images to offer for ingest: one fills the Local ISO entry, several are "
                     "offered together."),
      QStringLiteral("[FILE...]"));

  QuillfenCommandLine command_line;
  // parse() reports a failure through its return value, where process() would print the message
  // and end the process itself.
  if (!parser.parse(arguments)) {
    err << "quillfen: " << parser.errorText().toStdString() << "\n"
        << "Run 'quillfen --help' for usage.\n"
        << std::flush;
    command_line.exit_status = 2;
    return command_line;
  }
  if (parser.isSet(help)) {
    // helpText() names the program by the running application's arguments,
    // which do not exist yet: the usage line is written here.
    const QString text = parser.helpText();
    // The search finds the newline that ends the first line, and mid() keeps that newline. The
    // usage line written here therefore replaces the whole first line and needs no line break of
    // its own.
    const qsizetype options_start = text.indexOf(QStringLiteral("\n"));
    out << "Usage: quillfen [options] [FILE...]" << text.mid(options_start).toStdString()
        << std::flush;
    // The flush has already run, so a failed write shows in the stream's state and turns the
    // status into 1.
    command_line.exit_status = out ? 0 : 1;
    return command_line;
  }
  if (parser.isSet(version)) {
    out << "quillfen " << APP_VERSION << "\n" << std::flush;
    command_line.exit_status = out ? 0 : 1;
    return command_line;
  }
  // absoluteFilePath() does not need the file to exist, so a missing file is passed on and not
  // refused here.
  for (const QString& file : parser.positionalArguments())
    command_line.files.append(QFileInfo(file).absoluteFilePath());
  return command_line;
}

}  // namespace kestrum::window
