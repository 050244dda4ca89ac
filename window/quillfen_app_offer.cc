// The files named on the program's command line, offered for ingest.
#include <QFileInfo>

#include "window/qt_text.h"
#include "window/quillfen_app.h"
#include "window/sidebar.h"

namespace kestrum::window {

namespace {

// The names the question lists; a longer list ends with how many more.
constexpr qsizetype LISTED_FILES = 10;

}  // namespace

void QuillfenApp::offer_files(const QStringList& files) {
  if (files.size() == 1)
    _sidebar->file_text()->set(files.first());
  if (files.size() < 2)
    return;
  QString text = "Ingest these " + QString::number(files.size()) + " files into the archive?\n";
  for (qsizetype i = 0; i < files.size() && i < LISTED_FILES; ++i)
    text += "\n" + QFileInfo(files[i]).fileName();
  if (files.size() > LISTED_FILES)
    text += "\nand " + QString::number(files.size() - LISTED_FILES) + " more";
  if (_dialogs->question(this, app_name(), text, "Ingest", "Cancel"))
    _import_files(files);
}

}  // namespace kestrum::window
