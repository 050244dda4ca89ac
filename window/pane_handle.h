#pragma once

#include <QWidget>

namespace kestrum::window {

class DetailArea;

// The handle between the item table and the detail area: it lies over the
// gap between them, and dragging it up makes the detail area taller by
// whole lines (down again, never below the lines it was made with), taking
// the height from the table, which keeps at least MIN_TABLE_HEIGHT pixels.
// Double-clicking it gives the detail area its first height back. Keys
// Up and Down do the same as a drag by one line while it has the focus.
// Interface thread only.
class PaneHandle : public QWidget {
 public:
  static constexpr int MIN_TABLE_HEIGHT = 120;

  // `above` is the table, `below` the detail area; both share this handle's
  // parent, and the handle follows them as they move or resize.
  PaneHandle(QWidget* above, DetailArea* below, QWidget* parent);

  // Makes the detail area `lines` high, as far as the table leaves room.
  void resize_detail(int lines);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _follow();
  int _line_height() const;

  QWidget* _above;
  DetailArea* _below;
  int _first_lines;
  int _press_y = 0;
  int _press_lines = 0;
};

}  // namespace kestrum::window
