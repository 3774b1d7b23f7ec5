// Throughput from the kernel's per-interface byte counters, sampled once a
// second: the current download and upload speed, the totals since the last
// reset, the connected time and the last 24 samples for a sparkline.
//
// The counters are the interfaces' 32-bit link statistics, so each wraps at
// 2^32 bytes; a counter that went down (a wrap, or an interface that came
// back) counts 0 for that second. The rate is the difference between two
// samples, not divided by the time between them.
//
// Everything runs on one thread (the app's main thread). The counter source,
// the clock and the one-second ticker are injected; the app's instance,
// shared(), reads getifaddrs and ticks with a Qt timer on the main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/services/observers.h"
#include "app/services/uuid.h"

namespace ostrel::app {

struct SpeedSample {
  Uuid id = Uuid::random();
  double downBytesPerSec = 0;
  double upBytesPerSec = 0;
  std::chrono::system_clock::time_point timestamp;

  bool operator==(const SpeedSample&) const = default;
};

// One interface's link-level byte counters.
struct LinkCounters {
  std::string name;
  uint32_t rxBytes = 0;
  uint32_t txBytes = 0;
};

// Every link-level entry of getifaddrs, in the system's order; nothing when
// the query fails.
std::optional<std::vector<LinkCounters>> systemLinkCounters();

class NetworkTrafficMonitor {
 public:
  using CounterSource = std::function<std::optional<std::vector<LinkCounters>>()>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // A repeating timer: start() replaces any earlier one, stop() ends it.
  class Ticker {
   public:
    virtual ~Ticker() = default;
    virtual void start(std::chrono::milliseconds interval, std::function<void()> tick) = 0;
    virtual void stop() = 0;
  };

  struct Dependencies {
    CounterSource counters = systemLinkCounters;
    WallClock clock = [] { return std::chrono::system_clock::now(); };
    std::unique_ptr<Ticker> ticker;  // required
  };

  static constexpr size_t maxHistoryLength = 24;

  // The app's monitor, made on first use (on the main thread) and kept.
  static NetworkTrafficMonitor& shared();

  explicit NetworkTrafficMonitor(Dependencies deps);
  NetworkTrafficMonitor(const NetworkTrafficMonitor&) = delete;
  NetworkTrafficMonitor& operator=(const NetworkTrafficMonitor&) = delete;

  // Counts the named interface, or all utun interfaces for none or "". While
  // running, a name only changes the target and no name changes nothing.
  void start(const std::optional<std::string>& tunIface = std::nullopt);
  // Stops ticking; the totals, uptime and history stay visible.
  void stop();
  // stop(), then zero totals, uptime and history.
  void reset();

  double downSpeed() const { return downSpeed_; }
  double upSpeed() const { return upSpeed_; }
  int64_t totalRxBytes() const { return totalRxBytes_; }
  int64_t totalTxBytes() const { return totalTxBytes_; }
  const std::vector<SpeedSample>& speedHistory() const { return speedHistory_; }
  int64_t uptimeSeconds() const { return uptimeSeconds_; }
  bool isMonitoring() const { return isMonitoring_; }

  // Called after every change of the published fields above.
  Subscription observe(std::function<void()> observer) { return observers_.add(std::move(observer)); }

  // (value, unit): "1.5", "KB/s".
  static std::pair<std::string, std::string> formatSpeed(double bytesPerSecond);
  static std::string formatBytes(int64_t bytes);
  static std::string formatUptime(int64_t seconds);

 private:
  void tick();
  std::pair<int64_t, int64_t> sampleRawBytes(const std::optional<std::string>& iface) const;
  std::vector<SpeedSample> zeroHistory() const;
  void publish() { observers_.notify(); }

  Dependencies deps_;
  double downSpeed_ = 0;
  double upSpeed_ = 0;
  int64_t totalRxBytes_ = 0;
  int64_t totalTxBytes_ = 0;
  std::vector<SpeedSample> speedHistory_;
  int64_t uptimeSeconds_ = 0;
  bool isMonitoring_ = false;
  std::optional<std::chrono::system_clock::time_point> startTime_;
  int64_t lastRawRx_ = 0;
  int64_t lastRawTx_ = 0;
  std::optional<std::string> targetIface_;
  ObserverList<> observers_;
};

}  // namespace ostrel::app
