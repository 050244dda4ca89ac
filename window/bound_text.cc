#include "window/bound_text.h"

#include <QLabel>
#include <QLineEdit>

namespace kestrum::window {

BoundText::BoundText(const QString& initial, QObject* parent) : QObject(parent), _value(initial) {}

void BoundText::set(const QString& value) {
  if (value == _value)
    return;
  _value = value;
  emit changed(_value);
}

void BoundText::bind(QLineEdit* entry) {
  entry->setText(_value);
  // textChanged also reports programmatic changes (clear(), setText()), so
  // the value never lags behind what the entry shows.
  connect(entry, &QLineEdit::textChanged, this, &BoundText::set);
  // Only a value that differs is written back: setText() would move the
  // cursor to the end and drop the entry's undo history while the user types.
  connect(this, &BoundText::changed, entry, [entry](const QString& value) {
    if (entry->text() != value)
      entry->setText(value);
  });
}

void BoundText::bind(QLabel* label) {
  label->setText(_value);
  connect(this, &BoundText::changed, label, &QLabel::setText);
}

}  // namespace kestrum::window
