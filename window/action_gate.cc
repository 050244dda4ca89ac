/*
 * Keeps each registered widget and action with a bit mask of its needs and checks them all against
 * two remembered flags on every update. The entries are plain pointers, so whatever they point to
 * has to outlive the last update().
 */
#include "window/action_gate.h"

#include <QAction>
#include <QWidget>

namespace kestrum::window {

void ActionGate::add(QWidget* widget, int needs) {
  _widgets.append({widget, needs});
  widget->setEnabled(_allowed(needs));
}

void ActionGate::add(QAction* action, int needs) {
  _actions.append({action, needs});
  action->setEnabled(_allowed(needs));
}

void ActionGate::update(bool has_selection, bool job_running) {
  _has_selection = has_selection;
  _job_running = job_running;
  for (const Widget& entry : _widgets)
    entry.widget->setEnabled(_allowed(entry.needs));
  for (const Action& entry : _actions)
    entry.action->setEnabled(_allowed(entry.needs));
}

bool ActionGate::_allowed(int needs) const {
  // With needs of selection | idle (3), a selected row passes this test, but a running job still
  // refuses at the next.
  if ((needs & selection) && !_has_selection)
    return false;
  if ((needs & idle) && _job_running)
    return false;
  return true;
}

}  // namespace kestrum::window
