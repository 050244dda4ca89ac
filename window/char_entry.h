#pragma once

#include <QLineEdit>

namespace kestrum::window {

// A single-line entry whose natural width holds `chars` average characters
// of its font, plus the frame, padding and margins the style adds. Layouts
// may still widen it.
class CharEntry : public QLineEdit {
 public:
  explicit CharEntry(int chars, QWidget* parent = nullptr);

  QSize sizeHint() const override;

 private:
  int _chars;
};

}  // namespace kestrum::window
