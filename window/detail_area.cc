#include "window/detail_area.h"

#include <algorithm>

#include <QApplication>
#include <QPainter>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextLayout>
#include <cmath>

namespace kestrum::window {

DetailArea::DetailArea(int lines, const QColor& cursor_colour, QWidget* parent)
    : QPlainTextEdit(parent), _least_lines(lines), _lines(lines), _cursor_colour(cursor_colour) {
  setFrameShape(QFrame::NoFrame);
  // Its height stays fixed: a longer text scrolls, and the scrollbar shows so.
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WordWrap);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The toolkit's cursor is painted by inverting the pixels beneath it; it is
  // hidden and painted again in our colour.
  setCursorWidth(0);
  _blink.setInterval(std::max(QApplication::cursorFlashTime() / 2, 1));
  connect(&_blink, &QTimer::timeout, this, &DetailArea::_toggle_blink);
  connect(this, &QPlainTextEdit::cursorPositionChanged, this, &DetailArea::_restart_blink);
  _fit_height();
}

bool DetailArea::cursor_shown() const {
  return hasFocus() && !isReadOnly() && _blink_on;
}

void DetailArea::changeEvent(QEvent* event) {
  QPlainTextEdit::changeEvent(event);
  // A style sheet or the application may change the font after construction.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    _fit_height();
  }
}

void DetailArea::focusInEvent(QFocusEvent* event) {
  QPlainTextEdit::focusInEvent(event);
  _restart_blink();
}

void DetailArea::focusOutEvent(QFocusEvent* event) {
  QPlainTextEdit::focusOutEvent(event);
  _blink.stop();
  viewport()->update();
}

void DetailArea::paintEvent(QPaintEvent* event) {
  QPlainTextEdit::paintEvent(event);
  if (!cursor_shown())
    return;
  QPainter painter(viewport());
  painter.fillRect(_cursor_rect(), _cursor_colour);
}

void DetailArea::set_lines(int lines) {
  _lines = std::max(lines, _least_lines);
  _fit_height();
}

void DetailArea::_fit_height() {
  // QPlainTextEdit stacks lines as its text layout makes them (leading
  // included, each rounded up to whole pixels), inside the document margin
  // on each side. A line laid out the same way gives the height of one; the
  // font's fractional line spacing would fall short by up to a pixel a line.
  QTextLayout probe(QStringLiteral("X"), font());
  probe.beginLayout();
  QTextLine line = probe.createLine();
  line.setLeadingIncluded(true);
  probe.endLayout();
  const QMargins margins = contentsMargins();
  const QMargins viewport = viewportMargins();
  // Its scrollbar counts the lines that end at least one pixel above the
  // bottom margin as shown: that pixel keeps it away for a text of `_lines`.
  const double text = _lines * line.height() + 2 * document()->documentMargin() + 1;
  setFixedHeight(static_cast<int>(std::ceil(text)) + 2 * frameWidth() + margins.top() +
                 margins.bottom() + viewport.top() + viewport.bottom());
}

void DetailArea::_restart_blink() {
  _blink_on = true;
  if (hasFocus() && QApplication::cursorFlashTime() > 0)
    _blink.start();
  viewport()->update();
}

void DetailArea::_toggle_blink() {
  _blink_on = !_blink_on;
  viewport()->update(_cursor_rect());
}

QRect DetailArea::_cursor_rect() const {
  QRect rect = cursorRect();
  rect.setWidth(1);
  return rect;
}

}  // namespace kestrum::window
