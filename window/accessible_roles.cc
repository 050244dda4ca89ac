#include "window/accessible_roles.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QLabel>
#include <QProgressBar>

namespace kestrum::window {

namespace {

// A progress bar whose value text is the text it draws; Qt's own gives the
// bare number.
class ProgressAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit ProgressAccessible(QProgressBar* bar)
      : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

  QString text(QAccessible::Text kind) const override {
    if (kind != QAccessible::Value)
      return QAccessibleWidget::text(kind);
    // A busy bar (no known length) draws no text; its format, which holds no
    // percentage then, still tells the phase and rate.
    const bool busy = bar()->minimum() == 0 && bar()->maximum() == 0;
    return busy ? bar()->format() : bar()->text();
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface)
      return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QVariant currentValue() const override { return bar()->value(); }
  // The bar shows progress; nobody sets it from outside.
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override { return bar()->maximum(); }
  QVariant minimumValue() const override { return bar()->minimum(); }
  QVariant minimumStepSize() const override { return 0; }

 private:
  QProgressBar* bar() const { return static_cast<QProgressBar*>(widget()); }
};

}  // namespace

void read_as_status_bar(QLabel* label) {
  // Registered for the label, Qt's cache hands this interface out and
  // deletes it with the label.
  QAccessible::registerAccessibleInterface(new QAccessibleWidget(label, QAccessible::StatusBar));
}

void read_progress_text_as_value(QProgressBar* bar) {
  QAccessible::registerAccessibleInterface(new ProgressAccessible(bar));
}

}  // namespace kestrum::window
