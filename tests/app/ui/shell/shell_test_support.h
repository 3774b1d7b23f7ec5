// Helpers shared by the shell's tests: a traffic monitor that never samples,
// and key presses sent to the X server with xdotool.
#pragma once

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "app/services/traffic_monitor.h"

namespace ostrel::ui::test {

class NoTicker : public app::NetworkTrafficMonitor::Ticker {
 public:
  void start(std::chrono::milliseconds, std::function<void()>) override {}
  void stop() override {}
};

inline std::unique_ptr<app::NetworkTrafficMonitor> quietMonitor() {
  app::NetworkTrafficMonitor::Dependencies deps;
  deps.counters = [] { return std::vector<app::LinkCounters>{}; };
  deps.ticker = std::make_unique<NoTicker>();
  return std::make_unique<app::NetworkTrafficMonitor>(std::move(deps));
}

// Presses keys ("ctrl+shift+c") as a person would, through the X server.
inline void pressKeys(const QString& keys) {
  QProcess xdotool;
  xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), keys});
  ASSERT_TRUE(xdotool.waitForFinished(5000)) << "xdotool did not end";
  ASSERT_EQ(xdotool.exitCode(), 0) << xdotool.readAllStandardError().toStdString();
}

}  // namespace ostrel::ui::test
