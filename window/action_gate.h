#pragma once

#include <QList>

class QAction;
class QWidget;

namespace kestrum::window {

// Keeps the window's commands enabled only while they can run: an item
// command needs a selected row, a command that starts a job needs no job
// running. A command that cannot run is disabled rather than answering with
// a dialog. Interface thread only.
class ActionGate {
 public:
  enum Needs { nothing = 0, selection = 1, idle = 2 };

  // Registers a button or a menu action; it is set at once from the last
  // update (an empty selection and no job before the first).
  void add(QWidget* widget, int needs);
  void add(QAction* action, int needs);

  // Enables exactly the commands whose needs hold now.
  void update(bool has_selection, bool job_running);

 private:
  bool _allowed(int needs) const;

  struct Widget {
    QWidget* widget;
    int needs;
  };
  struct Action {
    QAction* action;
    int needs;
  };
  QList<Widget> _widgets;
  QList<Action> _actions;
  bool _has_selection = false;
  bool _job_running = false;
};

}  // namespace kestrum::window
