/*
 * Shifts height between two stacked widgets, counted in text lines of the lower one. Dragging and
 * the arrow keys both go through resize_detail, which caps the request by the room left above,
 * while an event filter on both neighbours keeps the handle over their gap.
 */
#include "window/pane_handle.h"

#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <algorithm>
#include <cmath>

#include "window/detail_area.h"

namespace kestrum::window {

PaneHandle::PaneHandle(QWidget* above, DetailArea* below, QWidget* parent)
    : QWidget(parent), _above(above), _below(below), _first_lines(below->lines()) {
  setObjectName("detail_handle");
  setAccessibleName("Resize details");
  setCursor(Qt::SplitVCursor);
  setFocusPolicy(Qt::TabFocus);
  _above->installEventFilter(this);
  _below->installEventFilter(this);
  _follow();
}

void PaneHandle::resize_detail(int lines) {
  // The table gives up at most what it has above its least height.
  const int spare = _above->height() - MIN_TABLE_HEIGHT;
  // With a table 200 high, 20 pixels a line and 5 lines now, 80 are spare and the most is 9. A
  // table at or under its least height adds nothing, yet the area can still shrink.
  const int most = _below->lines() + std::max(0, spare) / std::max(1, _line_height());
  _below->set_lines(std::min(lines, most));
}

bool PaneHandle::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
    _follow();
  return QWidget::eventFilter(watched, event);
}

void PaneHandle::mousePressEvent(QMouseEvent* event) {
  // Global coordinates, because the handle moves during the drag and local ones would move with
  // it.
  _press_y = event->globalPosition().toPoint().y();
  _press_lines = _below->lines();
}

void PaneHandle::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton))
    return;
  const int up = _press_y - event->globalPosition().toPoint().y();
  // Counted from the press, not from the last move, so rounding does not add up: 50 pixels up at
  // 20 a line is 2.5, which makes 3 lines more.
  const int lines =
      _press_lines + static_cast<int>(std::lround(static_cast<double>(up) / _line_height()));
  resize_detail(lines);
}

void PaneHandle::mouseDoubleClickEvent(QMouseEvent*) {
  _below->set_lines(_first_lines);
}

void PaneHandle::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Up) {
    resize_detail(_below->lines() + 1);
  } else if (event->key() == Qt::Key_Down) {
    resize_detail(_below->lines() - 1);
  } else {
    QWidget::keyPressEvent(event);
  }
}

// QRect::bottom() is the last row inside the widget, so the gap begins one below it. Raising the
// handle keeps it above its siblings, where the mouse reaches it.
void PaneHandle::_follow() {
  // Over the whole gap between the two, as wide as the detail area.
  const int top = _above->geometry().bottom() + 1;
  const int bottom = _below->geometry().top();
  setGeometry(_below->x(), top, _below->width(), std::max(0, bottom - top));
  raise();
}

int PaneHandle::_line_height() const {
  return std::max(1, QFontMetrics(_below->font()).lineSpacing());
}

}  // namespace kestrum::window
