#include "app/ui/panels/core/panel_services.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QUrl>
#include <chrono>

#include "app/services/app_launcher.h"
#include "app/services/daemon_client.h"
#include "app/services/daemon_installer.h"
#include "app/services/daemon_socket.h"

namespace ostrel::ui::panels {

namespace {
// A daemon that takes longer than this to answer a ping counts as away for
// the "Add" button; the flag is refreshed at the next change of the draft.
constexpr std::chrono::milliseconds kPingLimit{3000};
}  // namespace

PanelServices::PanelServices(QObject* parent) : PanelServices(PanelServiceHooks{}, parent) {}

PanelServices::PanelServices(PanelServiceHooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {}

PanelServices::~PanelServices() = default;

app::SettingsStore& PanelServices::store() {
  app::SettingsStore& s = hooks_.store ? *hooks_.store : app::standardSettings();
  if (!subscription_) {
    QPointer<PanelServices> self(this);
    subscription_ = s.observe([self](const std::string& key) {
      if (!self) return;
      QString name = QString::fromStdString(key);
      QMetaObject::invokeMethod(self.data(), [self, name] {
        if (self) emit self->settingChanged(name);
      }, Qt::QueuedConnection);
    });
  }
  return s;
}

app::AppRuleManager& PanelServices::catalogue() {
  return hooks_.catalogue ? *hooks_.catalogue : app::AppRuleManager::shared();
}

void PanelServices::syncPreferences() {
  if (hooks_.syncPreferences) return hooks_.syncPreferences();
  app::DaemonInstaller(preferences()).syncPreferences();
}

void PanelServices::probeDaemon() {
  unsigned generation = ++probeGeneration_;
  std::function<bool()> ask = hooks_.daemonReachable;
  if (!ask)
    ask = [] { return app::DaemonClient::isReachable(app::daemonSocketPath(), {.exchange = kPingLimit}); };
  inBackground<bool>(this, std::move(ask), [this, generation](bool reachable) {
    if (generation == probeGeneration_) setDaemonReachable(reachable);
  });
}

void PanelServices::setDaemonReachable(bool reachable) {
  if (reachable == daemonReachable_) return;
  daemonReachable_ = reachable;
  emit daemonReachableChanged();
}

Result<void> PanelServices::launch(const app::AppBundleInfo& item, int socksPort, int httpPort) {
  if (hooks_.launch) return hooks_.launch(item, socksPort, httpPort);
  return app::AppLauncher().launch(item, socksPort, httpPort);
}

QDBusMessage PanelServices::revealMessage(const QString& path) {
  QDBusMessage message = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                        "org.freedesktop.FileManager1", "ShowItems");
  // From the file's own bytes, which need not be UTF-8.
  QByteArray bytes = QByteArray::fromStdString(app::pathBytes(path.toStdString()));
  message << QStringList{QStringLiteral("file://") + QString::fromLatin1(bytes.toPercentEncoding("/"))} << QString();
  return message;
}

void PanelServices::reveal(const QString& path) {
  if (hooks_.reveal) return hooks_.reveal(path);
  // Fire and forget: without a file manager on the bus nothing happens.
  QDBusConnection::sessionBus().asyncCall(revealMessage(path));
}

QString PanelServices::chooseAppBundle() {
  if (hooks_.chooseAppBundle) return hooks_.chooseAppBundle();
  // The dialog is a widget; without a widget application there is none.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return {};
  // A bundle is a folder here, so the dialog picks folders; it starts where the catalogue looks.
  QFileDialog dialog(nullptr, QString(), dialogStartFolder(catalogue().installedFolders()));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  QList<QUrl> places;
  for (const std::string& folder : catalogue().installedFolders())
    if (QFileInfo(QString::fromStdString(folder)).isDir()) places << QUrl::fromLocalFile(QString::fromStdString(folder));
  if (!places.isEmpty()) dialog.setSidebarUrls(places);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().front();
}

QString PanelServices::dialogStartFolder(const std::vector<std::string>& folders) {
  for (const std::string& folder : folders)
    if (QFileInfo(QString::fromStdString(folder)).isDir()) return QString::fromStdString(folder);
  return QDir::homePath();
}

}  // namespace ostrel::ui::panels
