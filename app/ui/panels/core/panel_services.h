// What the side panels use besides the controller: the settings store, the
// daemon's configuration sync and reachability, the application catalogue,
// the launcher, the file viewer and the open dialog. Each is a hook that the
// tests replace; an unset hook is the app's own service, reached only on
// first use.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>

#include "app/services/app_catalogue.h"
#include "app/services/app_preferences.h"
#include "app/services/settings_store.h"
#include "common/result.h"

class QDBusMessage;

namespace ostrel::ui::panels {

struct PanelServiceHooks {
  app::SettingsStore* store = nullptr;       // null: the app's settings
  app::AppRuleManager* catalogue = nullptr;  // null: the shared catalogue
  std::function<void()> syncPreferences;     // null: rewrite the daemon's files
  std::function<bool()> daemonReachable;     // null: "ping" over the control socket
  std::function<Result<void>(const app::AppBundleInfo&, int socksPort, int httpPort)> launch;
  std::function<void(const QString& path)> reveal;  // null: the file manager over the session bus
  std::function<QString()> chooseAppBundle;         // null: a folder dialog; "" when cancelled
  QThreadPool* pool = nullptr;                      // null: the global pool
};

class PanelServices : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The last answer of probeDaemon(); false until one arrives.
  Q_PROPERTY(bool daemonReachable READ daemonReachable NOTIFY daemonReachableChanged)

 public:
  explicit PanelServices(QObject* parent = nullptr);
  PanelServices(PanelServiceHooks hooks, QObject* parent = nullptr);
  ~PanelServices() override;

  app::SettingsStore& store();
  app::AppPreferences preferences() { return app::AppPreferences(store()); }
  app::AppRuleManager& catalogue();

  Q_INVOKABLE void syncPreferences();
  // Asks the daemon in the background; only the newest answer counts.
  Q_INVOKABLE void probeDaemon();
  bool daemonReachable() const { return daemonReachable_; }

  Result<void> launch(const app::AppBundleInfo& item, int socksPort, int httpPort);
  void reveal(const QString& path);
  QString chooseAppBundle();

  // Runs work on the pool and hands its result to apply on the thread of
  // context, unless context is gone by then.
  template <class T>
  void inBackground(QObject* context, std::function<T()> work, std::function<void(T)> apply) {
    QPointer<QObject> guard(context);
    (hooks_.pool ? hooks_.pool : QThreadPool::globalInstance())->start([guard, work = std::move(work), apply = std::move(apply)]() mutable {
      auto result = std::make_shared<T>(work());
      if (!guard) return;
      QMetaObject::invokeMethod(guard.data(), [guard, apply = std::move(apply), result] {
        if (guard) apply(std::move(*result));
      }, Qt::QueuedConnection);
    });
  }

  // Where the open dialog starts: the first of the catalogue's application
  // folders that exists, else the home folder.
  static QString dialogStartFolder(const std::vector<std::string>& folders);

  // ShowItems of org.freedesktop.FileManager1 for one file; path in the
  // catalogue's form (pathText).
  static QDBusMessage revealMessage(const QString& path);

 signals:
  void daemonReachableChanged();
  // A settings key changed, delivered on this object's thread.
  void settingChanged(const QString& key);

 private:
  void setDaemonReachable(bool reachable);

  PanelServiceHooks hooks_;
  std::optional<app::Subscription> subscription_;
  bool daemonReachable_ = false;
  unsigned probeGeneration_ = 0;
};

}  // namespace ostrel::ui::panels
