// A traffic monitor over a counter source and a ticker that the test drives:
// add bytes to the utun counters, then second() advances the clock and samples.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/services/traffic_monitor.h"

namespace ostrel::window::test {

class TestTraffic {
 public:
  TestTraffic() : monitor(deps()) {}

  void second() {
    now += std::chrono::seconds(1);
    if (tick) tick();
  }
  void add(uint32_t rx, uint32_t tx) {
    links[0].rxBytes += rx;
    links[0].txBytes += tx;
  }

  // Not zero: the monitor counts nothing against a counter without a value.
  std::vector<app::LinkCounters> links{{"utun4", 1000, 1000}};
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
  std::function<void()> tick;
  app::NetworkTrafficMonitor monitor;

 private:
  class Ticker : public app::NetworkTrafficMonitor::Ticker {
   public:
    explicit Ticker(std::function<void()>* slot) : slot_(slot) {}
    void start(std::chrono::milliseconds, std::function<void()> t) override { *slot_ = std::move(t); }
    void stop() override { *slot_ = nullptr; }

   private:
    std::function<void()>* slot_;
  };

  app::NetworkTrafficMonitor::Dependencies deps() {
    app::NetworkTrafficMonitor::Dependencies d;
    d.counters = [this] { return std::optional(links); };
    d.clock = [this] { return now; };
    d.ticker = std::make_unique<Ticker>(&tick);
    return d;
  }
};

}  // namespace ostrel::window::test
