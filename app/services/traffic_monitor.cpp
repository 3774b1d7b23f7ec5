/*
 * Samples byte counters once per tick, turns the difference from the previous sample into a speed,
 * adds it to the totals, appends it to a 24-entry history and notifies observers. start() takes
 * the baseline sample before the ticker begins. stop() halts the ticker but leaves totals and
 * history, and reset() also rebuilds a zero history. The counter source, clock and ticker come
 * from Dependencies; shared() wires systemLinkCounters and a Qt timer. The format helpers are
 * static and read no state.
 */
#include "app/services/traffic_monitor.h"

#include <ifaddrs.h>
#include <linux/if_link.h>
#include <netpacket/packet.h>

#include <QTimer>
#include <cmath>
#include <cstdio>

namespace ostrel::app {

namespace {

// rate() takes the plain difference per tick, so a speed means bytes per second only because ticks
// are this far apart.
constexpr std::chrono::milliseconds kTickInterval{1000};

// The one-second timer of the app's monitor, on the thread that made it.
class QtTicker : public NetworkTrafficMonitor::Ticker {
 public:
  // Replacing timer_ destroys any earlier QTimer and its connection, so a second start() never
  // leaves two timers firing.
  void start(std::chrono::milliseconds interval, std::function<void()> tick) override {
    timer_ = std::make_unique<QTimer>();
    QObject::connect(timer_.get(), &QTimer::timeout, std::move(tick));
    timer_->start(interval);
  }
  // Destroying the timer stops it and drops the tick callback with it.
  void stop() override { timer_.reset(); }

 private:
  std::unique_ptr<QTimer> timer_;
};

std::string printf1(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Gives 0 when there is no baseline yet (last is 0) or the counter went down: last 1000, now 1500
// gives 500; last 4294967000, now 200 gives 0, not a negative speed.
int64_t rate(int64_t now, int64_t last) { return last > 0 && now >= last ? now - last : 0; }

}  // namespace

// The list from getifaddrs is freed before returning. The stats are the 32-bit rtnl_link_stats,
// which is why LinkCounters holds uint32_t.
std::optional<std::vector<LinkCounters>> systemLinkCounters() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<LinkCounters> out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // The link-level entry carries the statistics; a TUN device's has no
    // address at all.
    bool link = !ifa->ifa_addr || ifa->ifa_addr->sa_family == AF_PACKET;
    if (!link || !ifa->ifa_data || !ifa->ifa_name) continue;
    const auto* stats = static_cast<const rtnl_link_stats*>(ifa->ifa_data);
    out.push_back({ifa->ifa_name, stats->rx_bytes, stats->tx_bytes});
  }
  freeifaddrs(list);
  return out;
}

// A function-local static, built on the first call and kept until exit; its QtTicker needs an
// event loop on the calling thread.
NetworkTrafficMonitor& NetworkTrafficMonitor::shared() {
  static NetworkTrafficMonitor monitor([] {
    Dependencies deps;
    deps.ticker = std::make_unique<QtTicker>();
    return deps;
  }());
  return monitor;
}

NetworkTrafficMonitor::NetworkTrafficMonitor(Dependencies deps) : deps_(std::move(deps)) {
  speedHistory_ = zeroHistory();
}

// For now = T the samples run from T-24s to T-1s, one second apart, each with a fresh random id,
// so the sparkline starts with 24 points.
std::vector<SpeedSample> NetworkTrafficMonitor::zeroHistory() const {
  auto now = deps_.clock();
  std::vector<SpeedSample> history;
  history.reserve(maxHistoryLength);
  for (size_t i = maxHistoryLength; i >= 1; --i)
    history.push_back({Uuid::random(), 0, 0, now - std::chrono::seconds(i)});
  return history;
}

// A failed query, an empty list or a named interface that is not present all give (0, 0), which
// rate() then treats as no baseline.
std::pair<int64_t, int64_t> NetworkTrafficMonitor::sampleRawBytes(const std::optional<std::string>& iface) const {
  auto links = deps_.counters();
  if (!links || links->empty()) return {0, 0};
  if (iface && !iface->empty()) {
    for (const auto& l : *links)
      if (l.name == *iface) return {l.rxBytes, l.txBytes};
    return {0, 0};
  }
  int64_t rx = 0, tx = 0;
  for (const auto& l : *links) {
    // rfind at position 0 is a prefix test: "utun3" counts, "eth0" does not.
    if (l.name.rfind("utun", 0) != 0) continue;
    rx += l.rxBytes;
    tx += l.txBytes;
  }
  return {rx, tx};
}

void NetworkTrafficMonitor::start(const std::optional<std::string>& tunIface) {
  bool named = tunIface && !tunIface->empty();
  if (isMonitoring_) {
    if (named) targetIface_ = tunIface;
    return;
  }
  targetIface_ = named ? tunIface : std::nullopt;
  startTime_ = deps_.clock();
  isMonitoring_ = true;
  downSpeed_ = upSpeed_ = 0;
  uptimeSeconds_ = 0;
  // The baseline is taken before the first tick, so that tick yields one second's difference
  // rather than the whole counter. Totals are not zeroed here, so a restart after stop() keeps
  // adding to them.
  std::tie(lastRawRx_, lastRawTx_) = sampleRawBytes(targetIface_);
  deps_.ticker->start(kTickInterval, [this] { tick(); });
  publish();
}

void NetworkTrafficMonitor::tick() {
  // A tick that arrives after stop() changes nothing.
  if (!isMonitoring_) return;
  auto now = deps_.clock();
  if (startTime_) {
    // Clamped at 0 when the clock has moved back past the start time.
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *startTime_).count();
    uptimeSeconds_ = elapsed < 0 ? 0 : elapsed;
  }
  auto [rx, tx] = sampleRawBytes(targetIface_);
  int64_t down = rate(rx, lastRawRx_);
  int64_t up = rate(tx, lastRawTx_);
  lastRawRx_ = rx;
  lastRawTx_ = tx;
  downSpeed_ = double(down);
  upSpeed_ = double(up);
  totalRxBytes_ += down;
  totalTxBytes_ += up;
  if (speedHistory_.size() >= maxHistoryLength) speedHistory_.erase(speedHistory_.begin());
  speedHistory_.push_back({Uuid::random(), double(down), double(up), now});
  publish();
}

// Clearing the target means the next start() chooses it afresh.
void NetworkTrafficMonitor::stop() {
  deps_.ticker->stop();
  isMonitoring_ = false;
  downSpeed_ = upSpeed_ = 0;
  targetIface_.reset();
  publish();
}

// Observers are notified twice: once by stop(), once after the zeroing.
void NetworkTrafficMonitor::reset() {
  stop();
  totalRxBytes_ = totalTxBytes_ = 0;
  uptimeSeconds_ = 0;
  speedHistory_ = zeroHistory();
  publish();
}

// Binary thresholds: 1536 gives ("1.5", "KB/s"). Below 1024 the value is a whole number, and NaN
// or a negative shows as 0.
std::pair<std::string, std::string> NetworkTrafficMonitor::formatSpeed(double v) {
  if (v >= 1073741824.0) return {printf1("%.1f", v / 1073741824.0), "GB/s"};
  if (v >= 1048576.0) return {printf1("%.1f", v / 1048576.0), "MB/s"};
  if (v >= 1024.0) return {printf1("%.1f", v / 1024.0), "KB/s"};
  return {printf1("%.0f", std::isnan(v) || v < 0 ? 0.0 : v), "B/s"};
}

// 1572864 gives "1.5 MB"; gigabytes get two decimals.
std::string NetworkTrafficMonitor::formatBytes(int64_t n) {
  if (n >= 1073741824) return printf1("%.2f GB", double(n) / 1073741824.0);
  if (n >= 1048576) return printf1("%.1f MB", double(n) / 1048576.0);
  if (n >= 1024) return printf1("%.1f KB", double(n) / 1024.0);
  return std::to_string(n) + " B";
}

// 3599 gives "59:59", 3600 gives "01:00:00"; hours keep counting past 24.
std::string NetworkTrafficMonitor::formatUptime(int64_t s) {
  char buf[64];
  if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", (long long)(s / 60), (long long)(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", (long long)(s / 3600), (long long)(s % 3600 / 60),
                  (long long)(s % 60));
  }
  return buf;
}

}  // namespace ostrel::app
