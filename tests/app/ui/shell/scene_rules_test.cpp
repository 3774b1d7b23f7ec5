// The entry's switch, the theme's scheme, the menu-bar icon and the choice of
// the main window among the application's windows.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/services/settings_store.h"
#include "app/ui/bridge/ui_settings.h"
#include "app/ui/shell/main_window_keeping.h"
#include "app/ui/shell/scene_presenter.h"

namespace ostrel::ui {
namespace {

using app::WarpPhase;

TEST(SceneRulesTest, SelfTestSwitchIsAnExactArgument) {
  struct Case {
    std::vector<std::string> args;
    bool selfTest;
  };
  const Case cases[] = {
      {{"/opt/Ostrel", "--verify-socks-lifecycle"}, true},
      {{"/opt/Ostrel", "-x", "--verify-socks-lifecycle", "y"}, true},
      {{"--verify-socks-lifecycle"}, true},  // the program's own path counts too
      {{"/opt/Ostrel"}, false},
      {{"/opt/Ostrel", "--verify-socks-lifecycle=1"}, false},
      {{"/opt/Ostrel", "--Verify-Socks-Lifecycle"}, false},
      {{"/opt/Ostrel", "x--verify-socks-lifecycle"}, false},
      {{"/opt/Ostrel", "--verify-socks"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScenePresenter::selfTestRequested(c.args), c.selfTest) << c.args.back();
  }
}

TEST(SceneRulesTest, ThemeFixesTheSchemeOnlyForLightAndDark) {
  struct Case {
    const char* theme;  // nullptr: never written
    bool systemDark;
    bool dark;
  };
  const Case cases[] = {
      {"dark", false, true},     {"light", true, false},   {"system", true, true},  {"system", false, false},
      {"Dark", false, false},    {"DARK", true, true},     {"", true, true},        {"sepia", false, false},
      {nullptr, true, true},     {nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme ? c.theme : "(absent)");
    app::MemorySettingsStore store;
    if (c.theme) store.setString("ostrel_ui_theme", c.theme);
    UiSettings settings(store);
    settings.setSystemDark(c.systemDark);
    EXPECT_EQ(settings.dark(), c.dark);
  }
}

TEST(SceneRulesTest, SchemeChangesAreAnnounced) {
  app::MemorySettingsStore store;
  UiSettings settings(store);
  QSignalSpy dark(&settings, &UiSettings::darkChanged);
  settings.setSystemDark(true);
  EXPECT_EQ(dark.count(), 1);
  settings.setTheme("dark");  // a theme write may change it; the views re-read
  EXPECT_GE(dark.count(), 2);
  int before = dark.count();
  settings.setSystemDark(false);  // fixed by the theme: no change to tell
  EXPECT_EQ(dark.count(), before);
  EXPECT_TRUE(settings.dark());
}

TEST(SceneRulesTest, MenuBarIconByPhase) {
  struct Case {
    WarpPhase phase;
    MenuBarIcon icon;
  };
  const Case cases[] = {
      {WarpPhase::disconnected, {"shield", LabelColor::secondary}},
      {WarpPhase::preparing, {"shield.lefthalf.filled", LabelColor::secondary}},
      {WarpPhase::startingEngine, {"shield.lefthalf.filled", LabelColor::secondary}},
      {WarpPhase::connected, {"checkmark.shield.fill", LabelColor::primary}},
      {WarpPhase::reconnecting, {"shield.lefthalf.filled", LabelColor::secondary}},
      {WarpPhase::stopping, {"shield.lefthalf.filled", LabelColor::secondary}},
      {WarpPhase::error, {"exclamationmark.shield", LabelColor::orange}},
  };
  for (const auto& c : cases) EXPECT_EQ(ScenePresenter::menuBarIcon(c.phase), c.icon) << static_cast<int>(c.phase);
}

WindowFacts window(double w, double h, bool visible) {
  WindowFacts f;
  f.className = "QQuickWindowQmlImpl";
  f.width = w;
  f.height = h;
  f.visible = visible;
  return f;
}

TEST(SceneRulesTest, MainWindowOrder) {
  WindowFacts panel = window(800, 620, true);
  panel.isPanel = true;
  WindowFacts statusItem = window(800, 620, true);
  statusItem.className = "NSStatusBarWindow";
  WindowFacts menuLevel = window(800, 620, true);
  menuLevel.level = kStatusBarWindowLevel;
  WindowFacts empty = window(800, 620, true);
  empty.hasContent = false;
  struct Case {
    const char* name;
    std::vector<WindowFacts> windows;
    std::vector<size_t> order;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"never a panel, the status item, its level or an empty window",
       {panel, statusItem, menuLevel, empty, window(300, 300, false)},
       {4}},
      {"too small in either dimension", {window(199, 800, true), window(800, 199, true), window(200, 200, false)}, {2}},
      {"visible before hidden, whatever the size", {window(1000, 1000, false), window(300, 300, true)}, {1, 0}},
      {"both visible: the larger first", {window(300, 300, true), window(800, 620, true)}, {1, 0}},
      {"both hidden: the larger first", {window(300, 300, false), window(800, 620, false)}, {1, 0}},
      {"equal area keeps the list's order", {window(400, 300, true), window(300, 400, true)}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mainWindowOrder(c.windows), c.order);
  }
}

}  // namespace
}  // namespace ostrel::ui
