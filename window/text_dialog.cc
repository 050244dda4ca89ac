/*
 * Builds a dialog around a read-only text area that opens at the end of its text, with a button
 * that rejects the dialog.
 */
#include "window/text_dialog.h"

#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

namespace kestrum::window {

namespace {

// The starting size in pixels; the user can still resize the dialog.
constexpr int kWidth = 640;
constexpr int kHeight = 420;

}  // namespace

TextDialog::TextDialog(QWidget* parent, const QString& title, const QString& text)
    : QDialog(parent) {
  setWindowTitle(title);
  resize(kWidth, kHeight);
  auto* layout = new QVBoxLayout(this);
  _text = new QPlainTextEdit(this);
  _text->setReadOnly(true);
  _text->setAccessibleName(title);
  // Long lines are not broken but scroll sideways.
  _text->setLineWrapMode(QPlainTextEdit::NoWrap);
  // The text goes in before the scrolling, because the scrollbar's maximum depends on it.
  _text->setPlainText(text);
  // The latest lines are the ones looked for.
  _text->verticalScrollBar()->setValue(_text->verticalScrollBar()->maximum());
  layout->addWidget(_text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  buttons->button(QDialogButtonBox::Close)->setText("&Close");
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

}  // namespace kestrum::window
