#pragma once

#include <QLabel>
#include <QString>

namespace kestrum::window {

// A one-line label for a text of any length. It asks for the width of its
// whole text, and when a layout gives it less, it shows the beginning of the
// text ending in "…" and offers the whole text as its tooltip. Assistive
// technology reads the whole text as the label's name and is told of each
// change. Interface thread only.
class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  // The text as drawn at the label's current width.
  QString shown_text() const;

  // Narrow enough for "…" alone, so that no text widens the window.
  QSize minimumSizeHint() const override;

 public slots:
  // Replaces the text; the tooltip follows it.
  void set_text(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _update_tooltip();
};

}  // namespace kestrum::window
