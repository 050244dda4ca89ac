#pragma once

#include <QString>
#include <functional>

class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace kestrum::window {

class BoundText;
class CharEntry;

// The pieces the window's widgets are built of, each named for tests and
// assistive technology. Interface thread only.

// Inner padding of the outer area and of every panel; gap between the top
// band and the body, the sidebar and the main panel, and the main panel's rows.
inline constexpr int PADDING = 14;
inline constexpr int BAND_GAP = 12;
inline constexpr int HEADER_LINE_GAP = 4;
inline constexpr int ROW_BUTTON_GAP = 8;

QFrame* make_frame(QWidget* parent, const char* role, const QString& name);

QLabel* make_label(QWidget* parent, const QString& text, const char* role, const QString& name);

// A button that runs `command` when clicked. Buttons are found by their
// text, by tests and by assistive technology alike.
QPushButton* make_button(QWidget* parent, const QString& text, std::function<void()> command,
                         const char* role = nullptr);

// An entry `chars` average characters wide, showing `value`, announced and
// reached (Alt + mnemonic, screen readers) through its caption.
CharEntry* make_entry(QWidget* parent, int chars, QLabel* caption, BoundText* value);

// A sunken horizontal line, exactly as high as it is drawn.
QFrame* make_separator(QWidget* parent, const QString& name);

// A vertical box without spacing, `padding` pixels inside `parent`.
QVBoxLayout* stacking_layout(QWidget* parent, int padding);

// A panel row: an entry taking the spare width, then a button 8 px to its right.
QFrame* make_entry_row(QWidget* parent, const QString& name, QWidget* entry, QWidget* button);

// Stacks widgets from the top. Each widget names the gap above and below
// it; a gap below one widget and the gap above the next add up.
class Stack {
 public:
  explicit Stack(QVBoxLayout* layout) : _layout(layout) {}

  void add(QWidget* widget, int above, int below, Qt::Alignment alignment = {});

  // The height left over lies below the last widget.
  void finish();

 private:
  QVBoxLayout* _layout;
  int _below = 0;
};

}  // namespace kestrum::window
