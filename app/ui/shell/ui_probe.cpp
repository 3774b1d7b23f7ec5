/*
 * Serves the probe: the constructor listens on the socket path from the environment, and serve()
 * handles each pending connection at once, reading one line, turning it through answer() into a
 * JSON object and writing that back compactly with a newline. Every lookup starts at the top-level
 * window whose objectName is "mainWindow" and resolves a slash path one segment at a time, each
 * searched depth first below the previous match. Each wait for a request blocks the event loop for
 * up to kReadLimitMs.
 */
#include "app/ui/shell/ui_probe.h"

#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QQuickItem>
#include <QQuickWindow>

namespace ostrel::ui {

namespace {

constexpr qint64 kMaxLine = 4096;
constexpr int kReadLimitMs = 2000;

// Gives null when no Quick window has that objectName, and every request then answers "not found",
// "not shown" or not ok.
QQuickWindow* mainWindow() {
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (auto* quick = qobject_cast<QQuickWindow*>(w); quick && quick->objectName() == QLatin1String("mainWindow"))
      return quick;
  return nullptr;
}

// Repeater delegates are no QObject children of their page: walk the items.
QQuickItem* findItem(QQuickItem* from, const QString& name) {
  // The start item itself counts as a match before its children are searched.
  if (!from) return nullptr;
  if (from->objectName() == name) return from;
  for (QQuickItem* child : from->childItems())
    if (QQuickItem* found = findItem(child, name)) return found;
  return nullptr;
}

QJsonObject describeWindow(QQuickWindow* window) {
  if (!window) return {{"shown", false}};
  // The window's top-left corner in screen coordinates.
  QPoint origin = window->mapToGlobal(QPoint(0, 0));
  return {{"shown", window->isVisible() && window->isExposed()},
          {"x", origin.x()},
          {"y", origin.y()},
          {"w", window->width()},
          {"h", window->height()}};
}

QQuickItem* itemAt(QQuickWindow* window, const QString& path) {
  QQuickItem* item = window ? window->contentItem() : nullptr;
  // An empty path gives the content item itself; a segment that is not found makes the item null,
  // and it stays null through the remaining segments.
  for (const QString& name : path.split('/', Qt::SkipEmptyParts)) item = findItem(item, name);
  return item;
}

QJsonObject describeItem(QQuickWindow* window, const QString& path) {
  QQuickItem* item = itemAt(window, path);
  if (!item) return {{"found", false}};
  QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  bool visible = item->isVisible();
  // isVisible already takes in the parents' visible flags; an opacity of zero anywhere up the
  // chain also hides the item.
  for (QQuickItem* up = item; visible && up; up = up->parentItem()) visible = up->opacity() > 0;
  QJsonObject out{{"found", true},
                  {"x", r.x()},
                  {"y", r.y()},
                  {"w", r.width()},
                  {"h", r.height()},
                  {"visible", visible},
                  {"enabled", item->isEnabled()}};
  QVariant text = item->property("text");
  // Only items that have a text property get the "text" key.
  if (text.isValid()) out["text"] = text.toString();
  return out;
}

QJsonObject answer(const QString& request) {
  // The first word is the command and the rest the argument: "prop page/title text" gives the path
  // "page/title" and the property "text".
  QString command = request.section(' ', 0, 0);
  QString argument = request.section(' ', 1);
  QQuickWindow* window = mainWindow();
  if (command == QLatin1String("window")) return describeWindow(window);
  if (command == QLatin1String("item")) return describeItem(window, argument);
  if (command == QLatin1String("prop")) {
    QQuickItem* item = itemAt(window, argument.section(' ', 0, 0));
    if (!item) return {{"found", false}};
    // An unknown property gives an invalid value, which answers as an empty string.
    return {{"found", true}, {"value", item->property(argument.section(' ', 1).toUtf8().constData()).toString()}};
  }
  if (command == QLatin1String("grab"))
    return {{"ok", window && !argument.isEmpty() && window->grabWindow().save(argument, "PNG")}};
  return {{"error", "unknown request"}};
}

}  // namespace

UiProbe::UiProbe(QObject* parent) : QObject(parent) {
  QString path = qEnvironmentVariable("OSTREL_UI_PROBE");
  if (path.isEmpty()) return;
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A socket left at the path beforehand is removed so that listen can take the name.
  QLocalServer::removeServer(path);
  if (!server_->listen(path)) {
    qWarning("ui probe: listen %s: %s", qPrintable(path), qPrintable(server_->errorString()));
    // Without a server the probe stays inert; only the warning records why.
    server_.reset();
    return;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, &UiProbe::serve);
}

UiProbe::~UiProbe() = default;

// One short request at a time on the event loop: the test waits for each.
void UiProbe::serve() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    // The socket is deleted at the end of each pass of the loop.
    std::unique_ptr<QLocalSocket> owner(socket);
    // Waits until a whole line is in, kMaxLine bytes are buffered, or a wait times out; a partial
    // line is then read as it is and usually answers "unknown request".
    while (!socket->canReadLine() && socket->bytesAvailable() < kMaxLine && socket->waitForReadyRead(kReadLimitMs)) {
    }
    // trimmed() drops the newline and surrounding spaces.
    QString request = QString::fromUtf8(socket->readLine(kMaxLine)).trimmed();
    socket->write(QJsonDocument(answer(request)).toJson(QJsonDocument::Compact) + "\n");
    // The answer is flushed before the disconnect so the client receives it.
    socket->waitForBytesWritten(kReadLimitMs);
    socket->disconnectFromServer();
  }
}

}  // namespace ostrel::ui
