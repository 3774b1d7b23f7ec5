// The panels' test world: a memory settings store, a catalogue over a
// temporary folder of fake .app bundles (and a fake proc folder for the
// running ones), and panel services whose outside effects are recorded.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <string>
#include <vector>

#include "app/services/app_catalogue.h"
#include "app/services/settings_store.h"
#include "app/ui/panels/core/panel_services.h"

namespace ostrel::ui::panels::test {

struct Launch {
  std::string appPath;
  int socksPort;
  int httpPort;
};

class PanelWorld {
 public:
  PanelWorld()
      : catalogue_({.installedFolders = {apps().toStdString()},
                    .ownBundleId = std::string("com.ostrel.app"),
                    .sortLocale = QLocale(QLocale::English),
                    .procRoot = proc().toStdString()}) {
    QDir().mkpath(apps());
    QDir().mkpath(proc());
    PanelServiceHooks hooks;
    hooks.store = &store;
    hooks.catalogue = &catalogue_;
    hooks.syncPreferences = [this] { ++syncs; };
    hooks.daemonReachable = [this] { return daemonAnswers; };
    hooks.launch = [this](const app::AppBundleInfo& item, int socks, int http) -> Result<void> {
      launches.push_back({item.appPath, socks, http});
      if (launchError.empty()) return {};
      return Error(launchError);
    };
    hooks.reveal = [this](const QString& path) { revealed << path; };
    hooks.chooseAppBundle = [this] { return chosenBundle; };
    services = std::make_unique<PanelServices>(std::move(hooks));
  }

  // A scan still running reads the bundles and the catalogue.
  ~PanelWorld() { QThreadPool::globalInstance()->waitForDone(5000); }

  QString apps() const { return dir_.filePath("Applications"); }
  QString proc() const { return dir_.filePath("proc"); }

  // A bundle with an Info.plist; an empty bundle identifier is left out.
  QString makeApp(const QString& name, const QString& bundleId, const QString& executable = {}) {
    QString bundle = apps() + "/" + name + ".app";
    QDir().mkpath(bundle + "/Contents/MacOS");
    QString plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    plist += "<key>CFBundleName</key><string>" + name + "</string>";
    if (!bundleId.isEmpty()) plist += "<key>CFBundleIdentifier</key><string>" + bundleId + "</string>";
    QString exe = executable.isEmpty() ? name.toLower() : executable;
    plist += "<key>CFBundleExecutable</key><string>" + exe + "</string>";
    plist += "</dict></plist>\n";
    QFile file(bundle + "/Contents/Info.plist");
    file.open(QIODevice::WriteOnly);
    file.write(plist.toUtf8());
    QFile program(bundle + "/Contents/MacOS/" + exe);
    program.open(QIODevice::WriteOnly);
    return bundle;
  }

  // Makes the bundle's program look like a running process.
  void run(const QString& bundle, const QString& executable, int pid) {
    QDir().mkpath(proc() + "/" + QString::number(pid));
    QFile::link(bundle + "/Contents/MacOS/" + executable, proc() + "/" + QString::number(pid) + "/exe");
  }

  app::MemorySettingsStore store;
  std::unique_ptr<PanelServices> services;
  int syncs = 0;
  bool daemonAnswers = false;
  std::vector<Launch> launches;
  std::string launchError;
  QStringList revealed;
  QString chosenBundle;

 private:
  QTemporaryDir dir_;
  app::AppRuleManager catalogue_;
};

// Waits (bounded) until the condition holds, running queued results.
template <class F>
bool eventually(F condition, int timeoutMs = 5000) {
  return QTest::qWaitFor(condition, timeoutMs);
}

}  // namespace ostrel::ui::panels::test
