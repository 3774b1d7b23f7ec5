// One app per user and settings file. A second launch hands over to the
// running app, which treats it as a reopen (its main window comes back), and
// ends. The hand-over is one line, "reopen", answered by "ok", over a local
// socket in the user's private runtime folder, named after the settings file.
// An app that quits closes its socket first, so that a launch during its
// quit starts an app of its own; one that takes the line but does not answer
// in time keeps its name, and the launch ends saying so. The socket's folder
// must be the user's own and closed to others, and each side checks that
// the other is of the same account: a place another account took first is
// refused, with a text that says so.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace ostrel::ui {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // busy: an app holds the name but did not answer; errorString() says so,
  // as it says why for failed.
  enum class Outcome { primary, handedOver, busy, failed };

  explicit SingleInstance(QString serverName, QObject* parent = nullptr);

  // The socket's path.
  static QString serverName(const QString& settingsPath);

  // Hands over to a running instance, or becomes the one that listens. A
  // socket left behind by a crashed instance is replaced.
  Outcome claim(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  QString errorString() const { return error_; }
  // Takes no more hand-overs: the socket goes.
  void close();

 signals:
  void reopenRequested();

 private:
  enum class Answer { ok, nobody, silent, stranger };
  Answer handOver(std::chrono::milliseconds wait);
  Outcome busy(std::chrono::milliseconds wait);
  Outcome stranger();
  void serve();

  QString name_;
  QLocalServer server_;
  QString error_;
  std::optional<uid_t> answeredBy_;  // who answered the last hand-over
};

}  // namespace ostrel::ui
