/*
 * Turns status texts into timestamped lines and announces each one kept through added().
 */
#include "window/activity_log.h"

namespace kestrum::window {

void ActivityLog::add(const QString& text, const QDateTime& at) {
  // The empty check lets a first text in even when it equals the initially empty _last.
  if (!_lines.isEmpty() && text == _last)
    return;
  _last = text;
  const QString line = "[" + at.toString("yyyy-MM-dd HH:mm:ss") + "] " + text;
  _lines.append(line);
  emit added(line);
}

}  // namespace kestrum::window
