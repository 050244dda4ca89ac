#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

namespace kestrum::window {

// What the status line has shown since the window opened, each text with the
// local time it appeared ("[%Y-%m-%d %H:%M:%S] text", as the log file has
// it), so that a result replaced on the status line can still be read.
// Interface thread only.
class ActivityLog : public QObject {
  Q_OBJECT

 public:
  explicit ActivityLog(QObject* parent = nullptr) : QObject(parent) {}

  // Adds `text` at the time `at`; a text equal to the one before is not
  // repeated.
  void add(const QString& text, const QDateTime& at = QDateTime::currentDateTime());

  // The lines so far, oldest first.
  const QStringList& lines() const { return _lines; }

 signals:
  void added(const QString& line);

 private:
  QStringList _lines;
  QString _last;
};

}  // namespace kestrum::window
