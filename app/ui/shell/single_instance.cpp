#include "app/ui/shell/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <unistd.h>

namespace ostrel::ui {

namespace {

constexpr char kReopen[] = "reopen\n";
constexpr char kOk[] = "ok\n";
constexpr qint64 kMaxLine = 64;
constexpr int kServeLimitMs = 2000;

}  // namespace

SingleInstance::SingleInstance(QString serverName, QObject* parent) : QObject(parent), name_(std::move(serverName)) {
  // Only the user who runs the app may hand over to it.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::serve);
}

// In the user's runtime folder, which only the user can enter (Qt makes one
// when the session has none), so no other account can answer or squat it.
QString SingleInstance::serverName(const QString& settingsPath) {
  QByteArray digest = QCryptographicHash::hash(settingsPath.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QDir::tempPath();
  return QStringLiteral("%1/ostrel-%2-%3").arg(folder).arg(::getuid()).arg(QString::fromLatin1(digest));
}

SingleInstance::Outcome SingleInstance::claim(std::chrono::milliseconds wait) {
  Answer answer = handOver(wait);
  if (answer == Answer::ok) return Outcome::handedOver;
  if (answer == Answer::silent) return busy(wait);
  if (server_.listen(name_)) return Outcome::primary;
  // Someone else may have started listening meanwhile; only a dead socket is replaced.
  answer = handOver(wait);
  if (answer == Answer::ok) return Outcome::handedOver;
  if (answer == Answer::silent) return busy(wait);
  QLocalServer::removeServer(name_);
  if (server_.listen(name_)) return Outcome::primary;
  error_ = QStringLiteral("single instance: listen on %1: %2").arg(name_, server_.errorString());
  return Outcome::failed;
}

void SingleInstance::close() { server_.close(); }

// A running app that does not answer is still running: taking its name over
// would leave two apps driving one daemon, and counting it as handed over
// would end this launch with no window.
SingleInstance::Outcome SingleInstance::busy(std::chrono::milliseconds wait) {
  error_ = QStringLiteral(
               "single instance: the Ostrel already running did not answer within %1 ms (busy or quitting); "
               "not starting a second one")
               .arg(wait.count());
  return Outcome::busy;
}

SingleInstance::Answer SingleInstance::handOver(std::chrono::milliseconds wait) {
  QLocalSocket socket;
  socket.connectToServer(name_);
  int ms = static_cast<int>(wait.count());
  if (!socket.waitForConnected(ms)) return Answer::nobody;
  auto stillThere = [&socket] { return socket.state() == QLocalSocket::ConnectedState ? Answer::silent : Answer::nobody; };
  socket.write(kReopen);
  if (!socket.waitForBytesWritten(ms)) return stillThere();
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(ms)) return stillThere();
  }
  return socket.readLine(kMaxLine) == kOk ? Answer::ok : Answer::nobody;
}

void SingleInstance::serve() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // A client that never sends its line is dropped.
    QTimer::singleShot(kServeLimitMs, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxLine) socket->abort();
        return;
      }
      bool reopen = socket->readLine(kMaxLine) == kReopen;
      if (reopen) socket->write(kOk);
      socket->disconnectFromServer();
      if (reopen) emit reopenRequested();
    });
  }
}

}  // namespace ostrel::ui
