// The application entry: one controller (made the first time a scene needs
// it and kept for the life of the process), the view settings, the in-app
// notifications, the delegate, and the two scenes: the main window and the
// menu-bar item with its menu.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>

#include "app/services/settings_store.h"

namespace ostrel::app {
class NetworkTrafficMonitor;
}

namespace ostrel::ui {

class AppDelegate;
class ControllerPort;
class GlobalHotKey;
class InAppNotifications;
class MainWindowScene;
class MenuBarContent;
class MenuBarItem;
class SystemScheme;
class UiSettings;

class OstrelApp : public QObject {
  Q_OBJECT

 public:
  struct Options {
    app::SettingsStore* settings = nullptr;
    app::NetworkTrafficMonitor* traffic = nullptr;
    // Makes the controller with the given parent.
    std::function<QObject*(QObject*)> makeController;
    GlobalHotKey* hotKey = nullptr;
    // Run once at quit, after the hot key is gone.
    std::function<void()> quitSteps;
    bool menuBarItem = true;
  };

  explicit OstrelApp(Options options, QObject* parent = nullptr);
  ~OstrelApp() override;

  // Runs the launch callbacks and builds the scenes.
  void launch();

  QObject* controller();
  UiSettings& settings() { return *settings_; }
  InAppNotifications& notifications() { return *notifications_; }
  AppDelegate& delegate() { return *delegate_; }
  MainWindowScene& mainWindow() { return *scene_; }
  MenuBarContent* menu() { return menu_.get(); }

 private:
  Options options_;
  std::unique_ptr<UiSettings> settings_;
  std::unique_ptr<InAppNotifications> notifications_;
  std::unique_ptr<AppDelegate> delegate_;
  std::unique_ptr<QObject> controller_;
  std::unique_ptr<ControllerPort> port_;
  std::unique_ptr<SystemScheme> scheme_;
  std::unique_ptr<MainWindowScene> scene_;
  std::unique_ptr<MenuBarContent> menu_;
  std::unique_ptr<MenuBarItem> item_;
};

}  // namespace ostrel::ui
