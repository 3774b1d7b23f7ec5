/*
 * Renders the tray menu for one connection phase into an image without a live connection. It swaps
 * the application palette for the desktop one of the requested scheme, builds an in-memory
 * settings store, a traffic monitor fed by a hand-driven ticker, and a plain QObject carrying the
 * controller properties the menu reads, then lets the menu content build itself. The main menu and
 * its direct submenus are grabbed separately and laid side by side on a plain background, and the
 * earlier palette is restored before returning.
 */
#include "app/ui/gallery/tray_shot.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QStyle>

#include <vector>

#include "app/services/app_preferences.h"
#include "app/services/settings_store.h"
#include "app/services/traffic_monitor.h"
#include "app/ui/bridge/in_app_notifications.h"
#include "app/ui/bridge/ui_settings.h"
#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/system_colors.h"
#include "app/ui/shell/controller_port.h"
#include "app/ui/shell/menu_bar_content.h"

namespace ostrel::gallery {

namespace {

// A monitor whose one sample is a fixed speed.
class StillTicker : public app::NetworkTrafficMonitor::Ticker {
 public:
  // slot points into the owning Traffic; the monitor's tick callback is stored there instead of on
  // a timer, so a tick happens only when sample() calls it.
  explicit StillTicker(std::function<void()>* slot) : slot_(slot) {}
  void start(std::chrono::milliseconds, std::function<void()> tick) override { *slot_ = std::move(tick); }
  void stop() override { *slot_ = nullptr; }

 private:
  std::function<void()>* slot_;
};

// Member order matters: tick, link and now must be built before monitor, whose dependencies
// capture them through this.
struct Traffic {
  std::function<void()> tick;
  app::LinkCounters link{"utun4", 1000, 1000};
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
  app::NetworkTrafficMonitor monitor{deps()};

  void sample(uint32_t down, uint32_t up) {
    // The clock moves one second and the counters grow by down and up bytes before the tick, e.g.
    // received bytes go from 1000 to 1289490 for the sample taken below.
    monitor.start();
    now += std::chrono::seconds(1);
    link.rxBytes += down;
    link.txBytes += up;
    // Null when the monitor has not handed its tick to the ticker.
    if (tick) tick();
  }

 private:
  app::NetworkTrafficMonitor::Dependencies deps() {
    app::NetworkTrafficMonitor::Dependencies d;
    // Each call reports the single link; the lambdas read link and now as sample() changes them.
    d.counters = [this] { return std::optional(std::vector{link}); };
    d.clock = [this] { return now; };
    d.ticker = std::make_unique<StillTicker>(&tick);
    return d;
  }
};

// The desktop's palette in its dark scheme, as a platform theme would set it.
QPalette darkDesktopPalette() {
  // Starts from the style's palette so roles not set here keep their defaults.
  QPalette p = qApp->style()->standardPalette();
  const QColor window = kit::SystemColors::windowBackground(true);
  const QColor text(235, 235, 240);
  for (auto role : {QPalette::Window, QPalette::Button, QPalette::Base, QPalette::AlternateBase}) p.setColor(role, window);
  for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) p.setColor(role, text);
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(130, 130, 138));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(130, 130, 138));
  // No etched shadow under disabled text: it is drawn in the light colour.
  p.setColor(QPalette::Disabled, QPalette::Light, window);
  p.setColor(QPalette::Highlight, kit::AppChrome::accentDeep());
  p.setColor(QPalette::HighlightedText, Qt::white);
  return p;
}

QImage grabMenu(QMenu* menu) {
  // Polishing and resizing first give the menu its laid-out size before it is grabbed off-screen.
  menu->ensurePolished();
  menu->adjustSize();
  return menu->grab().toImage();
}

}  // namespace

QImage trayMenuShot(int phase, bool dark, int language) {
  // The palette is application-wide, so it is saved here and put back at the end.
  const QPalette before = QApplication::palette();
  QApplication::setPalette(dark ? darkDesktopPalette() : qApp->style()->standardPalette());

  app::MemorySettingsStore store;
  store.setString(app::keys::kUILanguage, language == 1 ? "zh" : "en");
  store.setString(app::keys::kUITheme, dark ? "dark" : "light");
  ui::UiSettings settings(store);
  ui::InAppNotifications notifications;
  Traffic traffic;
  // Phases 3 and 4 count as connected and 1 and 2 as connecting; any other phase is neither.
  const bool connected = phase == 3 || phase == 4;
  if (connected) traffic.sample(1288490, 84213);

  QObject controller;
  controller.setProperty("phase", phase);
  controller.setProperty("isConnected", connected);
  controller.setProperty("connecting", phase == 1 || phase == 2);
  controller.setProperty("detail", phase == 4 ? QStringLiteral("Switching exit gateway…") : QStringLiteral("Ready"));
  controller.setProperty("conflictBlocking", false);
  // Exit details are known in every phase but 1 and 2; while connecting they read as a dash.
  const bool exitKnown = phase != 1 && phase != 2;
  controller.setProperty("exitIp", exitKnown ? QStringLiteral("104.28.217.63") : QStringLiteral("\u2014"));
  controller.setProperty("exitLoc", exitKnown ? QStringLiteral("US") : QStringLiteral("\u2014"));
  controller.setProperty("exitColo", exitKnown ? QStringLiteral("SJC") : QStringLiteral("\u2014"));
  ui::ControllerPort port(&controller);

  ui::MenuBarContent content(port, settings, traffic.monitor, notifications, {});
  content.rebuild();
  std::vector<QImage> parts{grabMenu(content.menu())};
  // Only direct child menus are grabbed, so a submenu nested deeper is left out of the shot.
  for (QMenu* sub : content.menu()->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly))
    parts.push_back(grabMenu(sub));

  // Width is a gap before, between and after the parts; height is the tallest part plus a gap
  // above and below. Example: parts 200 and 150 wide, 300 and 120 tall give 16+216+166 = 398 by
  // 332.
  const int gap = 16;
  int width = gap, height = 0;
  for (const QImage& part : parts) {
    width += part.width() + gap;
    height = std::max(height, part.height());
  }
  QImage shot(width, height + 2 * gap, QImage::Format_ARGB32_Premultiplied);
  shot.fill(dark ? QColor(40, 42, 48) : QColor(214, 216, 222));
  QPainter painter(&shot);
  int x = gap;
  for (const QImage& part : parts) {
    painter.drawImage(x, gap, part);
    x += part.width() + gap;
  }
  painter.end();
  QApplication::setPalette(before);
  return shot;
}

}  // namespace ostrel::gallery
