// The entry's switch, the theme's scheme, the menu-bar icon and the choice of
// the main window among the application's windows.
#include <gtest/gtest.h>

#include "app/ui/shell/main_window_keeping.h"
#include "app/ui/shell/scene_presenter.h"

namespace ostrel::ui {
namespace {

using app::WarpPhase;

// Only an argument equal to the switch counts, at any position and even as the first entry, which
// is normally the program path; a value suffix, other letter case, a prefix or a shorter form does
// not.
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
    // The last argument names a failing case; every case has at least one argument, so back()
    // never runs on an empty vector.
    EXPECT_EQ(ScenePresenter::selfTestRequested(c.args), c.selfTest) << c.args.back();
  }
}

// Only the exact lowercase "light" and "dark" override the system scheme; any other string falls
// back to the system's, so {"Dark", light} shows light and {"DARK", dark} shows dark only because
// the system is dark.
TEST(SceneRulesTest, ThemeFixesTheSchemeOnlyForLightAndDark) {
  using S = ColorScheme;
  struct Case {
    const char* theme;
    S system;
    S shown;
  };
  const Case cases[] = {
      {"dark", S::light, S::dark},   {"light", S::dark, S::light}, {"system", S::dark, S::dark},
      {"system", S::light, S::light}, {"Dark", S::light, S::light}, {"DARK", S::dark, S::dark},
      {"", S::dark, S::dark},         {"sepia", S::light, S::light},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme);
    EXPECT_EQ(ScenePresenter::effectiveScheme(c.theme, c.system), c.shown);
  }
  // For "system" no scheme is preferred at all, which an empty optional expresses.
  EXPECT_EQ(ScenePresenter::preferredScheme("system"), std::nullopt);
}

// Only connected uses the primary label colour and only error the orange one; every phase in
// transit shares the half-filled shield with the secondary colour.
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

// Builds the facts of a QML window with the given size and visibility; every other fact keeps
// WindowFacts' defaults, which each case changes one at a time.
WindowFacts window(double w, double h, bool visible) {
  WindowFacts f;
  f.className = "QQuickWindowQmlImpl";
  f.width = w;
  f.height = h;
  f.visible = visible;
  return f;
}

// mainWindowOrder returns indices into the given list, leaving out excluded windows and sorting
// the rest by visibility, then area.
TEST(SceneRulesTest, MainWindowOrder) {
  WindowFacts panel = window(800, 620, true);
  panel.isPanel = true;
  WindowFacts statusItem = window(800, 620, true);
  statusItem.className = "NSStatusBarWindow";
  WindowFacts menuLevel = window(800, 620, true);
  // A window at the status bar's level is excluded even with the same size and class as a kept
  // one.
  menuLevel.level = kStatusBarWindowLevel;
  WindowFacts empty = window(800, 620, true);
  empty.hasContent = false;
  struct Case {
    const char* name;
    std::vector<WindowFacts> windows;
    std::vector<size_t> order;
  };
  // In the second case only index 4, the hidden 300x300 window, remains, because each 800x620
  // window is excluded by its one changed fact. Both dimensions need at least 200, so 199 in
  // either drops a window while 200x200 stays.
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
