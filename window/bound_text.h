#pragma once

#include <QObject>
#include <QString>

class QLabel;
class QLineEdit;

namespace kestrum::window {

// A text value shared by the program and the widgets bound to it: what the
// user types is in the value at once, and what the program sets is shown at
// once. Interface thread only.
class BoundText : public QObject {
  Q_OBJECT

 public:
  explicit BoundText(const QString& initial, QObject* parent = nullptr);

  QString get() const { return _value; }
  // Sets the value and emits changed() when it differs.
  void set(const QString& value);

  // Binds an entry both ways, or a label one way (value -> label).
  void bind(QLineEdit* entry);
  void bind(QLabel* label);

 signals:
  void changed(const QString& value);

 private:
  QString _value;
};

}  // namespace kestrum::window
