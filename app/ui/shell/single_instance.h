// One app per user and settings file. A second launch hands over to the
// running app, which treats it as a reopen (its main window comes back), and
// ends. The hand-over is one line, "reopen", answered by "ok", over a local
// socket in the user's private runtime folder, named after the settings file.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <chrono>

namespace ostrel::ui {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Outcome { primary, handedOver, failed };

  explicit SingleInstance(QString serverName, QObject* parent = nullptr);

  // The socket's path.
  static QString serverName(const QString& settingsPath);

  // Hands over to a running instance, or becomes the one that listens. A
  // socket left behind by a crashed instance is replaced.
  Outcome claim(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  QString errorString() const { return error_; }

 signals:
  void reopenRequested();

 private:
  // True when an instance answered the hand-over.
  bool handOver(std::chrono::milliseconds wait);
  void serve();

  QString name_;
  QLocalServer server_;
  QString error_;
};

}  // namespace ostrel::ui
