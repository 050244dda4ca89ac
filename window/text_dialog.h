#pragma once

#include <QDialog>
#include <QString>

class QPlainTextEdit;

namespace kestrum::window {

// A dialog that shows a long text read-only, scrolled to its end, with a
// "Close" button: the window's activity since it opened. Interface thread.
class TextDialog : public QDialog {
 public:
  TextDialog(QWidget* parent, const QString& title, const QString& text);

  QPlainTextEdit* text_area() const { return _text; }

 private:
  QPlainTextEdit* _text = nullptr;
};

}  // namespace kestrum::window
