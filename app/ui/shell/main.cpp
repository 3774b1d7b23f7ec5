// The executable's entry: the self-test switch first, before anything of the
// app exists; then one app per user and settings file, and the event loop.
#include <QApplication>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/controller/app_controller.h"
#include "app/proxy/socks_self_test.h"
#include "app/services/daemon_socket.h"
#include "app/services/settings_store.h"
#include "app/services/traffic_monitor.h"
#include "app/ui/shell/app_delegate.h"
#include "app/ui/shell/controller_factory.h"
#include "app/ui/shell/global_hot_key.h"
#include "app/ui/shell/ostrel_app.h"
#include "app/ui/shell/quit_on_signal.h"
#include "app/ui/shell/scene_presenter.h"
#include "app/ui/shell/single_instance.h"
#include "app/ui/shell/ui_probe.h"
#include "common/descriptor_limit.h"

Q_IMPORT_QML_PLUGIN(Ostrel_WindowPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_PanelsPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_KitPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Kit_CorePlugin)

int main(int argc, char** argv) {
  using namespace ostrel;
  if (ui::ScenePresenter::selfTestRequested(std::vector<std::string>(argv, argv + argc)))
    return app::SocksLifecycleSelfTest::run({});

  // The local proxies hold a descriptor per client; their caps, not the
  // process's start-up limit, are to decide who is served.
  if (auto raised = raiseDescriptorLimit(); !raised)
    std::cerr << "descriptor limit not raised: " << raised.error().message() << "\n";

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Ostrel"));
  app::SettingsStore& settings = app::standardSettings();

  ui::SingleInstance instance(ui::SingleInstance::serverName(QString::fromStdString(app::defaultSettingsPath())));
  switch (instance.claim()) {
    case ui::SingleInstance::Outcome::handedOver:
      return 0;
    case ui::SingleInstance::Outcome::busy:
      std::cerr << instance.errorString().toStdString() << "\n";
      return 1;
    case ui::SingleInstance::Outcome::failed:
      std::cerr << instance.errorString().toStdString() << "\n";
      break;
    case ui::SingleInstance::Outcome::primary:
      break;
  }
  // The quit's first step, before any of it waits: a launch from then on
  // starts an app of its own instead of handing over to one that is going.
  QObject::connect(&application, &QCoreApplication::aboutToQuit, &instance, &ui::SingleInstance::close);

  app::DaemonLink daemon;
  daemon.sock = app::daemonSocketPath();
  ui::OstrelApp::Options options;
  options.settings = &settings;
  options.traffic = &app::NetworkTrafficMonitor::shared();
  options.makeController = ui::makeWarpController;
  options.hotKey = &ui::GlobalHotKey::shared();
  ui::OstrelApp* running = nullptr;
  bool workersEnded = true;
  options.quitSteps = [&settings, daemon, &running, &workersEnded] {
    auto* controller = running ? qobject_cast<app::WarpController*>(running->controller()) : nullptr;
    workersEnded = app::quitCleanup(controller, daemon, app::AppPreferences(settings));
  };
  ui::OstrelApp ostrel(std::move(options));
  running = &ostrel;
  QObject::connect(&instance, &ui::SingleInstance::reopenRequested, &ostrel,
                   [&ostrel] { ostrel.delegate().applicationShouldHandleReopen(false); });
  ui::QuitOnSignal quitOnSignal;
  ui::UiProbe probe;
  ostrel.launch();
  int code = application.exec();
  if (!workersEnded) {
    // A step that took no stop still runs on a worker, with the settings, the
    // tool table and the system proxy of this process: end it without
    // tearing those down under the step.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
