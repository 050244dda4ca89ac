#include "window/char_entry.h"

#include <QStyle>
#include <QStyleOptionFrame>

namespace kestrum::window {

namespace {

// The space QLineEdit keeps on each side of its text (QLineEditPrivate::horizontalMargin).
constexpr int TEXT_SIDE_MARGIN = 2;

}  // namespace

CharEntry::CharEntry(int chars, QWidget* parent) : QLineEdit(parent), _chars(chars) {}

QSize CharEntry::sizeHint() const {
  ensurePolished();
  // Same sum as QLineEdit::sizeHint, with average characters instead of 17 'x'.
  const QSize natural = QLineEdit::sizeHint();
  const QFontMetrics metrics(font());
  const QMargins text = textMargins();
  const QMargins contents = contentsMargins();
  const int width = metrics.averageCharWidth() * _chars + 2 * TEXT_SIDE_MARGIN + text.left() +
                    text.right() + contents.left() + contents.right();
  QStyleOptionFrame option;
  initStyleOption(&option);
  const QSize styled =
      style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(width, metrics.height()), this);
  return {styled.width(), natural.height()};
}

}  // namespace kestrum::window
