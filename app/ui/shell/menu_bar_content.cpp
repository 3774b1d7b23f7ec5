/*
 * Turns MenuBarPresenter's item list into a QMenu, with submenus, fonts, icons, check marks and
 * key texts. State changes coalesce into one rebuild on a zero-delay timer, while aboutToShow
 * rebuilds at once. Key equivalents come from two sources: QShortcuts on the menu for while it is
 * open, and Qt Quick Shortcut items added to a window by bindKeys. Both reach runKey, which looks
 * the action up in a fresh snapshot so the current enablement applies. Each triggered button goes
 * through run, which calls the controller, writes a setting, shows the main window or calls a
 * hook.
 */
#include "app/ui/shell/menu_bar_content.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QShortcut>
#include <QTimer>

#include "app/services/traffic_monitor.h"
#include "app/ui/bridge/in_app_notifications.h"
#include "app/ui/bridge/ui_settings.h"
#include "app/ui/kit/system_colors.h"
#include "app/ui/shell/main_window_keeping.h"
#include "app/ui/shell/menu_mark_style.h"
#include "app/ui/shell/symbol_icon.h"
#include "app/ui/shell/system_scheme.h"

namespace ostrel::ui {

namespace {

QString actionName(const MenuItem& item) {
  // Indexed by MenuAction's integer value, so the order must match the enum. For example, setTheme
  // with value "dark" gives "menu.theme.dark", and toggle gives "menu.toggle".
  static const char* const names[] = {"",           "toggle",   "showMainWindow", "showAppRules",
                                      "recheckConflicts", "language", "theme",          "quit"};
  QString name = QStringLiteral("menu.") + QLatin1String(names[static_cast<int>(item.action)]);
  if (!item.value.empty()) name += QLatin1Char('.') + QString::fromStdString(item.value);
  return name;
}

void applyStyle(QAction* action, MenuTextStyle style) {
  QFont font = QApplication::font("QMenu");
  if (style == MenuTextStyle::headline) font.setBold(true);
  // Only a point-sized font shrinks (a pixel-sized one reports no point size): 13 pt becomes 11.05
  // pt.
  if (style == MenuTextStyle::caption && font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 0.85);
  action->setFont(font);
}

}  // namespace

QString menuText(const std::string& title) {
  // A title such as "Rules & Launch" becomes "Rules && Launch", which shows a literal ampersand
  // instead of a mnemonic.
  return QString::fromStdString(title).replace(QLatin1Char('&'), QLatin1String("&&"));
}

MenuBarContent::MenuBarContent(ControllerPort& controller, UiSettings& settings, app::NetworkTrafficMonitor& traffic,
                               InAppNotifications& notifications, Hooks hooks, QObject* parent)
    : QObject(parent),
      controller_(controller),
      settings_(settings),
      traffic_(traffic),
      notifications_(notifications),
      hooks_(std::move(hooks)),
      style_(std::make_unique<MenuMarkStyle>()),
      menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName(QStringLiteral("menuBarMenu"));
  // One style object serves this menu and every submenu that addItems creates.
  menu_->setStyle(style_.get());
  connect(&controller_, &ControllerPort::changed, this, &MenuBarContent::scheduleRebuild);
  connect(&settings_, &UiSettings::uiLanguageChanged, this, &MenuBarContent::scheduleRebuild);
  connect(&settings_, &UiSettings::themeChanged, this, &MenuBarContent::scheduleRebuild);
  // Rebuilding on show, not only on change, refreshes the traffic speeds that publish no change
  // signal here.
  connect(menu_.get(), &QMenu::aboutToShow, this, &MenuBarContent::rebuild);
  // The menu has items even before the first change or show.
  rebuild();
  // An action's own shortcut fires only in a widget window whose menu bar
  // holds it, and this menu sits in none: while the menu is open its keys
  // are bound on the menu itself.
  bindMenuKeys();
}

MenuBarContent::~MenuBarContent() = default;

MenuBarState MenuBarContent::state() const {
  MenuBarState s;
  s.phase = controller_.phase();
  s.connecting = controller_.connecting();
  s.isConnected = controller_.isConnected();
  s.detail = controller_.text("detail").toStdString();
  s.conflictBlocking = controller_.conflictBlocking();
  s.exitIp = controller_.text("exitIp").toStdString();
  s.exitLoc = controller_.text("exitLoc").toStdString();
  s.exitColo = controller_.text("exitColo").toStdString();
  s.downSpeed = traffic_.downSpeed();
  s.upSpeed = traffic_.upSpeed();
  s.languageRaw = settings_.uiLanguage().toStdString();
  s.themeRaw = settings_.theme().toStdString();
  return s;
}

// Changes often come in bursts (phase, detail, flags); one rebuild serves them.
void MenuBarContent::scheduleRebuild() {
  // The lambda checks the flag again because a direct rebuild, such as one from aboutToShow,
  // clears it first and makes the queued run unnecessary; the timer is tied to this object and
  // dies with it.
  if (rebuildPending_) return;
  rebuildPending_ = true;
  QTimer::singleShot(0, this, [this] {
    if (rebuildPending_) rebuild();
  });
}

void MenuBarContent::rebuild() {
  // Cleared first so any change raised during the build schedules a new rebuild.
  rebuildPending_ = false;
  menu_->clear();
  // clear() leaves the submenus themselves behind as children.
  qDeleteAll(menu_->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly));
  addItems(menu_.get(), MenuBarPresenter::items(state()));
}

void MenuBarContent::addItems(QMenu* menu, const std::vector<MenuItem>& items) {
  // Icons follow the desktop scheme, not the app theme, and the colour is read once for each menu
  // level.
  QColor iconColor = kit::SystemColors::primary(desktopIsDark());
  for (const MenuItem& item : items) {
    switch (item.kind) {
      case MenuItemKind::separator:
        menu->addSeparator();
        continue;
      case MenuItemKind::submenu: {
        QMenu* sub = menu->addMenu(menuText(item.title));
        sub->setStyle(style_.get());
        // Recursive, so submenus nest to any depth the model gives.
        addItems(sub, item.children);
        continue;
      }
      case MenuItemKind::text:
      case MenuItemKind::button:
        break;
    }
    QAction* action = menu->addAction(menuText(item.title));
    // All text lines share one object name; buttons get their action name.
    action->setObjectName(item.kind == MenuItemKind::text ? QStringLiteral("menu.text") : actionName(item));
    action->setEnabled(item.enabled);
    applyStyle(action, item.style);
    if (!item.icon.empty()) action->setIcon(symbolIcon(QString::fromStdString(item.icon), iconColor, 16));
    // Only language and theme entries show a check mark, taken from the presenter's marked flag.
    if (item.action == MenuAction::setLanguage || item.action == MenuAction::setTheme) {
      action->setCheckable(true);
      action->setChecked(item.marked);
    }
    // The shortcut here only shows its key text in the menu; the bound keys do the firing.
    if (!item.shortcut.empty()) action->setShortcut(QKeySequence(QString::fromStdString(item.shortcut)));
    // item is captured by value because the item list is a temporary from the presenter.
    if (item.kind == MenuItemKind::button)
      connect(action, &QAction::triggered, this, [this, item] { run(item); });
  }
}

// A widget shortcut never fires while a Qt Quick window has the focus (Qt
// looks for an active widget window first), so the window gets Qt Quick's
// own Shortcut items.
void MenuBarContent::bindKeys(QQuickWindow* window) {
  // The window's own content item may have no engine, so the first child item, such as the scene's
  // content view, is tried; with neither there are no keys.
  QQmlEngine* engine = qmlEngine(window->contentItem());
  if (!engine && !window->contentItem()->childItems().isEmpty())
    engine = qmlEngine(window->contentItem()->childItems().front());
  if (!engine) return;
  QQmlComponent component(engine);
  // One component makes one Shortcut instance for each item that has a shortcut.
  component.setData("import QtQuick\nShortcut { context: Qt.WindowShortcut }", QUrl());
  for (const MenuItem& item : MenuBarPresenter::items(state())) {
    if (item.shortcut.empty()) continue;
    std::unique_ptr<QObject> key(component.create());
    // A failed creation stops the loop, and the keys already made stay bound.
    if (!key) return;
    // Owned by keys_ and destroyed with this object, which is why the window must outlive it.
    key->setParent(window->contentItem());
    key->setProperty("sequence", QString::fromStdString(item.shortcut));
    // String-based SIGNAL and SLOT connect to the QML-only type; onKey reads the action back from
    // the dynamic property.
    connect(key.get(), SIGNAL(activated()), this, SLOT(onKey()));
    key->setProperty("menuAction", static_cast<int>(item.action));
    keys_.push_back(std::move(key));
  }
}

void MenuBarContent::onKey() {
  // sender() is null outside a signal, and then nothing runs.
  if (QObject* key = sender()) runKey(static_cast<MenuAction>(key->property("menuAction").toInt()));
}

void MenuBarContent::bindMenuKeys() {
  // Bound once, at construction: the three items that carry shortcuts (connect, show main window,
  // quit) are in every state's list, so no rebinding is needed.
  for (const MenuItem& item : MenuBarPresenter::items(state())) {
    if (item.shortcut.empty()) continue;
    auto key = std::make_unique<QShortcut>(QKeySequence(QString::fromStdString(item.shortcut)), menu_.get());
    // With the menu as parent, the key is live only while the menu is shown.
    key->setContext(Qt::ApplicationShortcut);
    connect(key.get(), &QShortcut::activated, this, [this, action = item.action] { runKey(action); });
    keys_.push_back(std::move(key));
  }
}

void MenuBarContent::runKey(MenuAction action) {
  // The snapshot is read again at key time, so a key respects the current state: while stopping,
  // the disabled connect item makes Ctrl+Shift+C do nothing.
  for (const MenuItem& item : MenuBarPresenter::items(state())) {
    if (item.action != action || item.kind != MenuItemKind::button) continue;
    if (!item.enabled) return;
    // As choosing the item would, the key closes the open menu.
    menu_->hide();
    run(item);
    return;
  }
}

void MenuBarContent::run(const MenuItem& item) {
  switch (item.action) {
    case MenuAction::none:
      return;
    case MenuAction::toggle:
      controller_.invoke("toggle");
      return;
    case MenuAction::showMainWindow:
      MainWindows::showOrOpen(hooks_.openMainWindow);
      return;
    case MenuAction::showAppRules:
      MainWindows::showOrOpen(hooks_.openMainWindow);
      // The show-app-rules request is posted 100 ms after the window is shown or opened; tied to
      // notifications_, the timer dies with it.
      QTimer::singleShot(kAppRulesDelayMs, &notifications_,
                         [n = &notifications_] { n->post(QString::fromLatin1(kShowAppRules)); });
      return;
    case MenuAction::recheckConflicts:
      controller_.invoke("refreshConflicts");
      return;
    case MenuAction::setLanguage:
      settings_.setUiLanguage(QString::fromStdString(item.value));
      // The new language is written first, then the controller relocalizes its visible text.
      controller_.invoke("relocalizeVisibleCopy");
      return;
    case MenuAction::setTheme:
      settings_.setTheme(QString::fromStdString(item.value));
      return;
    case MenuAction::quit:
      // Without a quit hook the item does nothing.
      if (hooks_.quit) hooks_.quit();
      return;
  }
}

}  // namespace ostrel::ui
