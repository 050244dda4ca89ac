#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <deque>
#include <optional>
#include <vector>

#include "window/dialogs.h"

// Dialogs for tests: every call is recorded, and each one is answered from a
// queue of expected steps filled beforehand. A message box is expected with
// expect_warning/expect_information/expect_error (optionally with its exact
// text), a question with queue_question and its answer, a confirmation with
// queue_confirm; a chooser is expected with queue_directory/queue_file/
// queue_drive and gets the queued answer (nullopt = cancelled; several
// drives are one answer of devices joined by "\n"). The drive chooser's call
// records the lines of the drives it lists, joined by "\n", as its text, and
// its prompt as `start`. A text dialog is expected with expect_text.
//
// The test fails (ADD_FAILURE) when a call does not match the front step's
// kind or text, when a strict instance gets a call with nothing queued, and
// when steps are still queued at verify() or at destruction. A lenient
// instance (strict = false) records unexpected calls, returns from message
// boxes and answers choosers with nullopt.
class ScriptedDialogs : public kestrum::window::Dialogs {
 public:
  enum class Kind {
    warning,
    information,
    error,
    question,
    directory,
    file,
    confirm,
    drive,
    update,
    text,
    ask
  };

  // One recorded call: for a message box its title and text; for a chooser
  // its title, the folder it starts in and, for the file chooser, the name
  // filter as text; for a question also its two buttons, accepting first.
  struct Call {
    Kind kind;
    QString title;
    QString text;
    QString start = {};
    QStringList buttons = {};
  };

  explicit ScriptedDialogs(bool strict = true) : _strict(strict) {}
  ScriptedDialogs(const ScriptedDialogs&) = delete;
  ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;
  ~ScriptedDialogs() override { verify(); }

  void expect_warning(std::optional<QString> text = std::nullopt) {
    _steps.push_back({Kind::warning, std::move(text), std::nullopt});
  }
  void expect_information(std::optional<QString> text = std::nullopt) {
    _steps.push_back({Kind::information, std::move(text), std::nullopt});
  }
  void expect_error(std::optional<QString> text = std::nullopt) {
    _steps.push_back({Kind::error, std::move(text), std::nullopt});
  }
  // A one-line text asked for, answered with `answer` (nullopt = cancelled).
  void queue_ask(std::optional<QString> answer) {
    _steps.push_back({Kind::ask, std::nullopt, std::move(answer)});
  }
  void expect_text(std::optional<QString> text = std::nullopt) {
    _steps.push_back({Kind::text, std::move(text), std::nullopt});
  }
  // A question, answered Yes when `yes` is set; `text` as for the message boxes.
  void queue_question(bool yes, std::optional<QString> text = std::nullopt) {
    _steps.push_back(
        {Kind::question, std::move(text), yes ? std::optional<QString>("yes") : std::nullopt});
  }
  // A confirmation, answered with its verb when `act` is set; `text` as for
  // the message boxes.
  void queue_confirm(bool act, std::optional<QString> text = std::nullopt) {
    _steps.push_back(
        {Kind::confirm, std::move(text), act ? std::optional<QString>("act") : std::nullopt});
  }
  void queue_drive(std::optional<QString> answer) {
    _steps.push_back({Kind::drive, std::nullopt, std::move(answer)});
  }
  // An update list, answered with the index of the entry to download
  // (nullopt = closed). Its call records the entries' lines joined by "\n",
  // each downloadable one ending in " [Download]".
  void queue_update(std::optional<int> answer) {
    _steps.push_back({Kind::update, std::nullopt,
                      answer ? std::optional<QString>(QString::number(*answer)) : std::nullopt});
  }
  void queue_directory(std::optional<QString> answer) {
    _steps.push_back({Kind::directory, std::nullopt, std::move(answer)});
  }
  void queue_file(std::optional<QString> answer) {
    _steps.push_back({Kind::file, std::nullopt, std::move(answer)});
  }

  const std::vector<Call>& calls() const { return _calls; }
  // The recorded calls of one kind, in order.
  std::vector<Call> calls_of(Kind kind) const {
    std::vector<Call> found;
    for (const Call& call : _calls) {
      if (call.kind == kind)
        found.push_back(call);
    }
    return found;
  }
  std::size_t pending() const { return _steps.size(); }

  // Fails the test for every step still queued, then forgets them.
  void verify() {
    for (const Step& step : _steps) {
      ADD_FAILURE() << "expected dialog call never came: " << kind_name(step.kind)
                    << (step.text ? " \"" + step.text->toStdString() + "\"" : std::string());
    }
    _steps.clear();
  }

  static const char* kind_name(Kind kind) {
    switch (kind) {
      case Kind::warning:
        return "warning";
      case Kind::information:
        return "information";
      case Kind::error:
        return "error";
      case Kind::question:
        return "question";
      case Kind::directory:
        return "directory chooser";
      case Kind::file:
        return "file chooser";
      case Kind::confirm:
        return "confirmation";
      case Kind::drive:
        return "drive chooser";
      case Kind::update:
        return "update list";
      case Kind::text:
        return "text dialog";
      case Kind::ask:
        return "text question";
    }
    return "?";
  }

  void warning(QWidget*, const QString& title, const QString& text) override {
    take({Kind::warning, title, text});
  }
  void information(QWidget*, const QString& title, const QString& text) override {
    take({Kind::information, title, text});
  }
  void error(QWidget*, const QString& title, const QString& text) override {
    take({Kind::error, title, text});
  }
  bool question(QWidget*, const QString& title, const QString& text, const QString& accept,
                const QString& reject) override {
    return take({Kind::question, title, text, QString(), {accept, reject}}).has_value();
  }
  bool confirm(QWidget*, const QString& title, const QString& text, const QString&) override {
    return take({Kind::confirm, title, text}).has_value();
  }
  std::optional<QString> ask_text(QWidget*, const QString& title, const QString& label,
                                  const QString& initial) override {
    return take({Kind::ask, title, label, initial});
  }
  void show_text(QWidget*, const QString& title, const QString& text) override {
    take({Kind::text, title, text});
  }
  std::optional<QStringList> choose_drive(
      QWidget*, const QString& title, const QString& prompt, bool several,
      const std::function<QList<DriveEntry>()>& list_drives) override {
    QStringList lines;
    for (const DriveEntry& drive : list_drives())
      lines << drive.text;
    const std::optional<QString> answer = take({Kind::drive, title, lines.join('\n'), prompt});
    if (!answer)
      return std::nullopt;
    const QStringList devices = answer->split('\n');
    if (!several && devices.size() > 1)
      ADD_FAILURE() << "several drives queued for a chooser of one";
    return devices;
  }
  std::optional<int> choose_update(QWidget*, const QString& title,
                                   const QList<UpdateEntry>& entries) override {
    QStringList lines;
    for (const UpdateEntry& entry : entries)
      lines << entry.text + (entry.downloadable ? " [Download]" : "");
    const std::optional<QString> answer = take({Kind::update, title, lines.join('\n')});
    if (!answer)
      return std::nullopt;
    return answer->toInt();
  }
  std::optional<QString> choose_directory(QWidget*, const QString& title,
                                          const QString& start) override {
    return take({Kind::directory, title, QString(), start});
  }
  std::optional<QString> choose_file(QWidget*, const QString& title, const QString& filter,
                                     const QString& start) override {
    return take({Kind::file, title, filter, start});
  }

 private:
  struct Step {
    Kind kind;
    std::optional<QString> text;    // message boxes: the exact text, when given
    std::optional<QString> answer;  // choosers: the path, or nullopt = cancelled
  };

  std::optional<QString> take(const Call& call) {
    const Kind kind = call.kind;
    const QString& title = call.title;
    const QString& text = call.text;
    _calls.push_back(call);
    if (_steps.empty()) {
      if (_strict) {
        ADD_FAILURE() << "unexpected " << kind_name(kind) << " \"" << title.toStdString()
                      << "\": \"" << text.toStdString() << "\"";
      }
      return std::nullopt;
    }
    Step step = std::move(_steps.front());
    _steps.pop_front();
    if (step.kind != kind) {
      ADD_FAILURE() << "expected " << kind_name(step.kind) << ", got " << kind_name(kind) << " \""
                    << title.toStdString() << "\": \"" << text.toStdString() << "\"";
      return std::nullopt;
    }
    if (step.text && *step.text != text) {
      ADD_FAILURE() << kind_name(kind) << " text: expected \"" << step.text->toStdString()
                    << "\", got \"" << text.toStdString() << "\"";
    }
    return step.answer;
  }

  bool _strict;
  std::deque<Step> _steps;
  std::vector<Call> _calls;
};
