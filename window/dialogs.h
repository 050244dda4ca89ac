#pragma once

#include <QString>
#include <memory>
#include <optional>

class QWidget;

namespace kestrum::window {

// The one seam through which the window shows dialogs and choosers, so that
// tests can answer them from a queue. Interface thread only.
class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // Modal message boxes; return once the user has closed them.
  virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;

  // A modal question with the buttons Yes and No (No by default); true when
  // the user chose Yes.
  virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;

  // A directory chooser (a folder that does not exist yet is accepted); the
  // chosen path, or nullopt when cancelled.
  virtual std::optional<QString> choose_directory(QWidget* parent, const QString& title) = 0;

  // A chooser for one existing file with a name filter such as
  // "ISO files (*.iso)"; the chosen path, or nullopt when cancelled.
  virtual std::optional<QString> choose_file(QWidget* parent, const QString& title,
                                             const QString& filter) = 0;
};

// The real dialogs (QMessageBox and QFileDialog).
std::shared_ptr<Dialogs> make_qt_dialogs();

}  // namespace kestrum::window
