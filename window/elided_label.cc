#include "window/elided_label.h"

#include <QPainter>
#include <QStyle>

namespace kestrum::window {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
}

QString ElidedLabel::shown_text() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

QSize ElidedLabel::minimumSizeHint() const {
  const QMargins margins = contentsMargins();
  return {fontMetrics().horizontalAdvance(QChar(0x2026)) + margins.left() + margins.right(),
          QLabel::minimumSizeHint().height()};
}

void ElidedLabel::set_text(const QString& text) {
  if (text == this->text())
    return;
  setText(text);
  _update_tooltip();
  // Assistive technology reads the whole text as the name, "&" included
  // (a label's own name drops it as a mnemonic marker); setting the name
  // announces the change.
  setAccessibleName(text);
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  // The background comes from the style sheet, painted before this.
  QPainter painter(this);
  style()->drawItemText(&painter, contentsRect(),
                        QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                        isEnabled(), shown_text(), foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  _update_tooltip();
}

void ElidedLabel::_update_tooltip() {
  setToolTip(shown_text() == text() ? QString() : text());
}

}  // namespace kestrum::window
