/*
 * Creates the window's small widgets and spaces them vertically. Each factory makes its widget a
 * child of the given parent, which then owns it, and sets an object name. Stack works on a layout
 * such as stacking_layout() returns, whose own spacing is zero, so that the gaps come from Stack
 * alone.
 */
#include "window/widget_parts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

#include "window/accessible_roles.h"
#include "window/bound_text.h"
#include "window/char_entry.h"
#include "window/style_sheet.h"

namespace kestrum::window {

QFrame* make_frame(QWidget* parent, const char* role, const QString& name) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(name);
  set_style_role(frame, role);
  return frame;
}

QLabel* make_label(QWidget* parent, const QString& text, const char* role, const QString& name) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  set_style_role(label, role);
  return label;
}

QPushButton* make_button(QWidget* parent, const QString& text, std::function<void()> command,
                         const char* role) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(text);
  button->setAccessibleName(text);
  // Without a role the property stays unset, and only the style rules for all buttons apply.
  if (role != nullptr)
    set_style_role(button, role);
  // The command must not be empty, because calling an empty std::function throws.
  QObject::connect(button, &QPushButton::clicked, button,
                   [command = std::move(command)] { command(); });
  return button;
}

CharEntry* make_entry(QWidget* parent, int chars, QLabel* caption, BoundText* value) {
  auto* entry = new CharEntry(chars, parent);
  // The names are copied from the caption once, so a later change of its text does not reach them.
  entry->setObjectName(caption->text());
  entry->setAccessibleName(caption->text());
  caption->setBuddy(entry);
  value->bind(entry);
  return entry;
}

QFrame* make_separator(QWidget* parent, const QString& name) {
  auto* line = new QFrame(parent);
  line->setObjectName(name);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  line->setLineWidth(1);
  // A sunken line is two pixels thick; the frame is exactly as high, so the
  // gaps around it are the gaps to the visible line.
  line->setFixedHeight(2);
  return line;
}

// The gap below a widget is held in _below until the next one arrives, so both gaps become one
// spacer: 12 below and then 4 above give 16 pixels. A sum of zero adds no spacer.
void Stack::add(QWidget* widget, int above, int below, Qt::Alignment alignment) {
  if (_below + above > 0)
    _layout->addSpacing(_below + above);
  _layout->addWidget(widget, 0, alignment);
  _below = below;
}

// Adds the gap still held from the last widget, then a stretch that takes the spare height. Call
// it once, after the last add(), since a widget added later would land below the stretch.
void Stack::finish() {
  if (_below > 0)
    _layout->addSpacing(_below);
  _layout->addStretch(1);
}

QVBoxLayout* stacking_layout(QWidget* parent, int padding) {
  auto* layout = new QVBoxLayout(parent);
  layout->setContentsMargins(padding, padding, padding, padding);
  // Replaces the style's default spacing, which would otherwise be added to the gaps.
  layout->setSpacing(0);
  return layout;
}

QFrame* make_entry_row(QWidget* parent, const QString& name, QWidget* entry, QWidget* button) {
  QFrame* row = make_frame(parent, style_role::PANEL, name);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The row takes over both widgets from their earlier parent, so they move, hide and are
  // destroyed with it.
  entry->setParent(row);
  button->setParent(row);
  layout->addWidget(entry, 1);
  layout->addSpacing(ROW_BUTTON_GAP);
  layout->addWidget(button);
  return row;
}

}  // namespace kestrum::window
