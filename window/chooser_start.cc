/*
 * Works out the folder a chooser opens in, turning a failed home lookup or path expansion into a
 * fallback instead of an exception.
 */
#include "window/chooser_start.h"

#include <QDir>
#include <QFileInfo>
#include <exception>

#include "archive/root_text.h"

namespace kestrum::window {

QString home_folder() {
  try {
    return QString::fromStdString(kestrum::home_directory());
  } catch (const std::exception&) {
    return {};
  }
}

QString root_chooser_start(const QString& root_text) {
  QString root;
  try {
    root = QString::fromStdString(kestrum::expand_root_text(root_text.toStdString()));
  } catch (const std::exception&) {
    return home_folder();
  }
  // An empty root text stands for the working folder, as the opening takes it.
  QFileInfo folder(QDir::current().absoluteFilePath(root.isEmpty() ? QStringLiteral(".") : root));
  // Climbs one level a turn: for /data/a/b with only /data present, it tries /data/a, then returns
  // /data. A file root is its own parent, which ends the loop.
  for (QString path = QDir::cleanPath(folder.absoluteFilePath());;) {
    if (QFileInfo(path).isDir())
      return path;
    const QString parent = QFileInfo(path).path();
    if (parent == path)
      return home_folder();
    path = parent;
  }
}

QString remembered_or_home(const QString& remembered) {
  return remembered.isEmpty() ? home_folder() : remembered;
}

}  // namespace kestrum::window
