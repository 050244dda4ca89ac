#pragma once

#include <QPlainTextEdit>
#include <QTimer>

namespace kestrum::window {

// The detail area: an editable, word-wrapped, flat text area exactly `lines`
// text lines of its font high, with a vertical scrollbar only while its text
// is longer than that and no horizontal one, whose blinking insertion
// cursor is drawn in a colour of its own (the toolkit's inverts what lies
// beneath it).
class DetailArea : public QPlainTextEdit {
 public:
  DetailArea(int lines, const QColor& cursor_colour, QWidget* parent = nullptr);

  // True while the insertion cursor is drawn (focused, in the visible phase
  // of its blink).
  bool cursor_shown() const;

  // How many text lines high it is now, and makes it `lines` high (never
  // fewer than it was made with).
  int lines() const { return _lines; }
  void set_lines(int lines);

 protected:
  void changeEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void _fit_height();
  void _restart_blink();
  void _toggle_blink();
  QRect _cursor_rect() const;

  int _least_lines;
  int _lines;
  QColor _cursor_colour;
  QTimer _blink;
  bool _blink_on = true;
};

}  // namespace kestrum::window
