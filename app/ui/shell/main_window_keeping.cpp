/*
 * Picks the app's main window from its top-level windows and brings it forward, hides it, or
 * closes the rest. factsOf reduces each QWindow to WindowFacts, mainWindowOrder filters and ranks
 * them, and the MainWindows functions act on the first-ranked one. WindowCloseHider turns a
 * window's close into a hide.
 */
#include "app/ui/shell/main_window_keeping.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>

#include "app/ui/bridge/in_app_notifications.h"

namespace ostrel::ui {

std::vector<size_t> mainWindowOrder(const std::vector<WindowFacts>& windows) {
  std::vector<size_t> order;
  for (size_t i = 0; i < windows.size(); ++i) {
    const WindowFacts& w = windows[i];
    // Drops panels, status-bar windows, windows without content and any window under 200 pixels on
    // either side.
    if (w.isPanel || w.className.find("StatusBar") != std::string::npos || w.level == kStatusBarWindowLevel ||
        !w.hasContent || w.width < 200 || w.height < 200)
      continue;
    order.push_back(i);
  }
  // Visible windows come first, then larger area; the stable sort keeps list order on ties.
  // Example: a hidden 800x600, a visible 300x300 and a visible 400x400 rank as the 400x400, then
  // the 300x300, then the 800x600.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const WindowFacts& x = windows[a];
    const WindowFacts& y = windows[b];
    if (x.visible != y.visible) return x.visible;
    return x.width * x.height > y.width * y.height;
  });
  return order;
}

WindowFacts factsOf(const QWindow& window) {
  WindowFacts f;
  Qt::WindowType type = window.type();
  f.isPanel = type == Qt::Tool || type == Qt::Dialog || type == Qt::Sheet || type == Qt::Drawer;
  f.className = window.metaObject()->className();
  // Popups, tooltips and splash screens take the status-bar level, so mainWindowOrder drops them.
  if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen) f.level = kStatusBarWindowLevel;
  if (auto* quick = qobject_cast<const QQuickWindow*>(&window))
    f.hasContent = !quick->contentItem()->childItems().isEmpty();
  f.width = window.width();
  f.height = window.height();
  f.visible = window.isVisible();
  return f;
}

namespace MainWindows {

void front(QWindow* window) {
  window->show();
  window->raise();
  window->requestActivate();
}

namespace {

bool isKey(QWindow* window) { return QGuiApplication::focusWindow() == window || window->isActive(); }

}  // namespace

std::vector<QWindow*> candidates() {
  const QWindowList all = QGuiApplication::topLevelWindows();
  std::vector<WindowFacts> facts;
  for (QWindow* w : all) facts.push_back(factsOf(*w));
  std::vector<QWindow*> out;
  for (size_t i : mainWindowOrder(facts)) out.push_back(all[static_cast<qsizetype>(i)]);
  return out;
}

bool showExistingMainWindow() {
  std::vector<QWindow*> windows = candidates();
  if (windows.empty()) return false;
  for (size_t i = 1; i < windows.size(); ++i) {
    // The hider is removed first; otherwise the close below would only hide the extra window.
    WindowCloseHider::clear(windows[i]);
    windows[i]->close();
  }
  front(windows.front());
  return true;
}

void toggleMainWindow(InAppNotifications& notifications) {
  std::vector<QWindow*> windows = candidates();
  // Hides only when the main window is both visible and focused; a visible but unfocused one is
  // brought to the front instead.
  if (!windows.empty() && windows.front()->isVisible() && isKey(windows.front())) {
    // No application-wide hide here: hiding the app means hiding its windows.
    for (QWindow* w : windows) w->hide();
    return;
  }
  if (!showExistingMainWindow()) notifications.post(QString::fromLatin1(kShowMainWindow));
}

void showOrOpen(const std::function<void()>& openScene) {
  if (!showExistingMainWindow() && openScene) openScene();
}

}  // namespace MainWindows

WindowCloseHider::WindowCloseHider(QWindow* window) : QObject(window) { window->installEventFilter(this); }

void WindowCloseHider::install(QWindow* window) {
  if (!window || installedOn(window)) return;
  // Parented to the window, so it is deleted along with it; the installedOn check keeps it to one
  // per window.
  new WindowCloseHider(window);  // owned by the window
  MainWindows::front(window);
}

void WindowCloseHider::clear(QWindow* window) {
  if (!window) return;
  delete window->findChild<WindowCloseHider*>(QString(), Qt::FindDirectChildrenOnly);
}

bool WindowCloseHider::installedOn(const QWindow* window) {
  return window && window->findChild<WindowCloseHider*>(QString(), Qt::FindDirectChildrenOnly);
}

bool WindowCloseHider::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Close) return false;
  // The close is refused and the window is hidden instead, so it can be shown again later.
  event->ignore();
  static_cast<QWindow*>(watched)->hide();
  return true;
}

}  // namespace ostrel::ui
