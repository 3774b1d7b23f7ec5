#include "app/ui/shell/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <unistd.h>

#include <optional>

#include "common/peer_account.h"
#include "common/private_folder.h"

namespace ostrel::ui {

namespace {

constexpr char kReopen[] = "reopen\n";
constexpr char kOk[] = "ok\n";
constexpr qint64 kMaxLine = 64;
constexpr int kServeLimitMs = 2000;

// The account of whoever holds the other end, as the kernel recorded it.
std::optional<uid_t> peerUid(const QLocalSocket& socket) {
  return ostrel::peerUid(static_cast<int>(socket.socketDescriptor()));
}

}  // namespace

SingleInstance::SingleInstance(QString serverName, QObject* parent) : QObject(parent), name_(std::move(serverName)) {
  // Only the user who runs the app may hand over to it.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::serve);
}

// In the user's runtime folder, which only the user can enter. Qt makes one
// when the session has none, unless another account took its name first;
// then a folder of our own in the temporary folder, which claim() makes or
// refuses just as strictly.
QString SingleInstance::serverName(const QString& settingsPath) {
  QByteArray digest = QCryptographicHash::hash(settingsPath.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QStringLiteral("%1/ostrel-runtime-%2").arg(QDir::tempPath()).arg(::getuid());
  return QStringLiteral("%1/ostrel-%2-%3").arg(folder).arg(::getuid()).arg(QString::fromLatin1(digest));
}

SingleInstance::Outcome SingleInstance::claim(std::chrono::milliseconds wait) {
  // Whoever can write the folder can answer in the app's place.
  auto folder = openPrivateFolder(QFileInfo(name_).path().toStdString(), OthersMay::nothing);
  if (!folder) {
    error_ = QStringLiteral("single instance: folder %1").arg(QString::fromStdString(folder.error().message()));
    return Outcome::failed;
  }
  Answer answer = handOver(wait);
  if (answer == Answer::ok) return Outcome::handedOver;
  if (answer == Answer::silent) return busy(wait);
  if (answer == Answer::stranger) return stranger();
  if (server_.listen(name_)) return Outcome::primary;
  // Someone else may have started listening meanwhile; only a dead socket is replaced.
  answer = handOver(wait);
  if (answer == Answer::ok) return Outcome::handedOver;
  if (answer == Answer::silent) return busy(wait);
  if (answer == Answer::stranger) return stranger();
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

SingleInstance::Outcome SingleInstance::stranger() {
  error_ = QStringLiteral("single instance: %1 is answered by another account (uid %2), refused")
               .arg(name_, answeredBy_ ? QString::number(*answeredBy_) : QStringLiteral("unknown"));
  return Outcome::failed;
}

SingleInstance::Answer SingleInstance::handOver(std::chrono::milliseconds wait) {
  QLocalSocket socket;
  socket.connectToServer(name_);
  int ms = static_cast<int>(wait.count());
  if (!socket.waitForConnected(ms)) return Answer::nobody;
  answeredBy_ = peerUid(socket);
  if (answeredBy_ != ::geteuid()) return Answer::stranger;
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
    // Another account's client, however it reached the socket, is not served.
    if (peerUid(*socket) != ::geteuid()) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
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
