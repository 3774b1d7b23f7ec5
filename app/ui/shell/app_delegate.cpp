/*
 * Drives the app's launch, reopen and quit steps: fonts and the quit-on-close policy before launch
 * finishes, then the hot key and the main window, and a single teardown on quit.
 */
#include "app/ui/shell/app_delegate.h"

#include <QGuiApplication>
#include <QTimer>

#include "app/ui/bridge/in_app_notifications.h"
#include "app/ui/kit/app_fonts.h"
#include "app/ui/shell/global_hot_key.h"
#include "app/ui/shell/main_window_keeping.h"

namespace ostrel::ui {

AppDelegate::AppDelegate(InAppNotifications& notifications, GlobalHotKey& hotKey, std::function<void()> quitSteps,
                         QObject* parent)
    : QObject(parent), notifications_(notifications), hotKey_(hotKey), quitSteps_(std::move(quitSteps)) {}

void AppDelegate::applicationWillFinishLaunching() {
  kit::AppFonts::registerBundled();
  // A menu-bar app: closing its window is no reason to end.
  QGuiApplication::setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
}

void AppDelegate::applicationDidFinishLaunching() {
  hotKey_.install([this] { toggleMainWindow(); });
  // Deferred to the event loop, so the main window is looked for only once the loop runs.
  QTimer::singleShot(0, this, [] { MainWindows::showExistingMainWindow(); });
}

bool AppDelegate::applicationShouldHandleReopen(bool) {
  // With no main window to show, the notification asks whoever listens for it to open one.
  if (!MainWindows::showExistingMainWindow()) notifications_.post(QString::fromLatin1(kShowMainWindow));
  return true;
}

void AppDelegate::applicationWillTerminate() {
  // Guards against a second call, so the hot key is removed and the quit steps run only once.
  if (terminated_) return;
  terminated_ = true;
  hotKey_.uninstall();
  if (quitSteps_) quitSteps_();
}

void AppDelegate::toggleMainWindow() { MainWindows::toggleMainWindow(notifications_); }

}  // namespace ostrel::ui
