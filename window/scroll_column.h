#pragma once

#include <QScrollArea>

namespace kestrum::window {

// A vertical scroll area for a column of fixed-size widgets: as wide as its
// widget asks, plus the scrollbar while that is shown, and as short as the
// window needs. The widget keeps its natural height; when the window is
// shorter than that, the column scrolls instead of squeezing its widgets.
class ScrollColumn : public QScrollArea {
 public:
  explicit ScrollColumn(QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int _width() const;
};

}  // namespace kestrum::window
