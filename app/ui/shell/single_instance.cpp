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
  if (handOver(wait)) return Outcome::handedOver;
  if (server_.listen(name_)) return Outcome::primary;
  // Someone else may have started listening meanwhile; only a dead socket is replaced.
  if (handOver(wait)) return Outcome::handedOver;
  QLocalServer::removeServer(name_);
  if (server_.listen(name_)) return Outcome::primary;
  error_ = QStringLiteral("single instance: listen on %1: %2").arg(name_, server_.errorString());
  return Outcome::failed;
}

bool SingleInstance::handOver(std::chrono::milliseconds wait) {
  QLocalSocket socket;
  socket.connectToServer(name_);
  int ms = static_cast<int>(wait.count());
  if (!socket.waitForConnected(ms)) return false;
  socket.write(kReopen);
  if (!socket.waitForBytesWritten(ms)) return false;
  // A running app that is busy answers late, but it is running: taking its
  // name over would leave two apps driving one daemon.
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(ms)) return socket.state() == QLocalSocket::ConnectedState;
  }
  return socket.readLine(kMaxLine) == kOk;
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
