#include "window/scroll_column.h"

#include <QEvent>
#include <QScrollBar>

namespace kestrum::window {

ScrollColumn::ScrollColumn(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  // The column's width depends on whether the scrollbar is shown.
  verticalScrollBar()->installEventFilter(this);
}

QSize ScrollColumn::sizeHint() const {
  const int height =
      widget() ? widget()->sizeHint().expandedTo(widget()->minimumSize()).height() : 0;
  return {_width(), height + 2 * frameWidth()};
}

QSize ScrollColumn::minimumSizeHint() const {
  return {_width(), 0};
}

bool ScrollColumn::event(QEvent* event) {
  // The widget's size hint or minimum changed (its layout asks through the
  // viewport): the column's own hint follows it.
  if (event->type() == QEvent::LayoutRequest)
    updateGeometry();
  return QScrollArea::event(event);
}

bool ScrollColumn::eventFilter(QObject* watched, QEvent* event) {
  if (watched == verticalScrollBar() &&
      (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
    updateGeometry();
  }
  return QScrollArea::eventFilter(watched, event);
}

int ScrollColumn::_width() const {
  int width = 2 * frameWidth();
  if (widget())
    width += widget()->sizeHint().expandedTo(widget()->minimumSize()).width();
  if (verticalScrollBar()->isVisibleTo(this))
    width += verticalScrollBar()->sizeHint().width();
  return width;
}

}  // namespace kestrum::window
