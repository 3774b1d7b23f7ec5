/*
 * Builds the app in two stages: the constructor makes the view settings, the notifications and the
 * delegate, and wires the delegate to Qt's aboutToQuit; launch() then makes the scheme, the
 * controller port, the main window scene, the menu and, when asked for, the menu-bar item, in that
 * order, because each later one takes references to earlier ones. The controller is made on first
 * use and owned here. The destructor undoes launch() from the views inward.
 */
#include "app/ui/shell/ostrel_app.h"

#include <QCoreApplication>

#include "app/ui/bridge/in_app_notifications.h"
#include "app/ui/bridge/ui_settings.h"
#include "app/ui/shell/app_delegate.h"
#include "app/ui/shell/controller_port.h"
#include "app/ui/shell/global_hot_key.h"
#include "app/ui/shell/main_window_scene.h"
#include "app/ui/shell/menu_bar_content.h"
#include "app/ui/shell/menu_bar_item.h"
#include "app/ui/shell/system_scheme.h"

namespace ostrel::ui {

OstrelApp::OstrelApp(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      settings_(std::make_unique<UiSettings>(*options_.settings)),
      notifications_(std::make_unique<InAppNotifications>()) {
  // The quit steps and the hot key reach the delegate here; aboutToQuit then calls
  // applicationWillTerminate, and the delegate as connection context drops the call once the
  // delegate is gone.
  delegate_ = std::make_unique<AppDelegate>(*notifications_, *options_.hotKey, options_.quitSteps);
  connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, delegate_.get(),
          [d = delegate_.get()] { d->applicationWillTerminate(); });
}

// The scheme is not reset here, so it outlives the controller and goes with the members
// afterwards.
OstrelApp::~OstrelApp() {
  // The views go before the controller they look at.
  item_.reset();
  menu_.reset();
  scene_.reset();
  port_.reset();
  controller_.reset();
}

QObject* OstrelApp::controller() {
  // Made without a parent so that controller_ alone owns it; the first caller creates it and every
  // later call returns the same object.
  if (!controller_) controller_.reset(options_.makeController(nullptr));
  return controller_.get();
}

void OstrelApp::launch() {
  delegate_->applicationWillFinishLaunching();
  scheme_ = std::make_unique<SystemScheme>();
  port_ = std::make_unique<ControllerPort>(controller());
  scene_ = std::make_unique<MainWindowScene>(controller(), *settings_, *notifications_, *scheme_);
  // The menu's open entry brings the same main window scene back; its quit entry ends the event
  // loop, which fires aboutToQuit and so the delegate's terminate step.
  MenuBarContent::Hooks hooks{[this] { scene_->open(); }, [] { QCoreApplication::quit(); }};
  menu_ = std::make_unique<MenuBarContent>(*port_, *settings_, *options_.traffic, *notifications_, hooks);
  if (options_.menuBarItem) {
    item_ = std::make_unique<MenuBarItem>(*port_, *menu_);
    // Only an existing item follows scheme changes; with menuBarItem off nothing listens to the
    // scheme here.
    connect(scheme_.get(), &SystemScheme::changed, item_.get(), &MenuBarItem::updateIcon);
  }
  scene_->open();
  // Keys are bound only when the scene has made a window.
  if (scene_->window()) menu_->bindKeys(scene_->window());
  delegate_->applicationDidFinishLaunching();
}

}  // namespace ostrel::ui
