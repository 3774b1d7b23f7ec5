/*
 * Adapts the traffic monitor for QML: the constructor subscribes and forwards each notification as
 * `changed`, and speedHistory turns the samples into maps that QML can read.
 */
#include "app/ui/window/traffic_feed.h"

#include <QVariantMap>

namespace ostrel::window {

TrafficFeed::TrafficFeed(QObject* parent) : TrafficFeed(app::NetworkTrafficMonitor::shared(), parent) {}

TrafficFeed::TrafficFeed(app::NetworkTrafficMonitor& monitor, QObject* parent) : QObject(parent), monitor_(monitor) {
  // The monitor publishes on the main thread, where the feed lives.
  subscription_ = monitor_.observe([this] { emit changed(); });
}

QVariantList TrafficFeed::speedHistory() const {
  QVariantList out;
  out.reserve(qsizetype(monitor_.speedHistory().size()));
  // Each sample becomes one map with the two rate keys.
  for (const app::SpeedSample& s : monitor_.speedHistory())
    out.append(QVariantMap{{"downBytesPerSec", s.downBytesPerSec}, {"upBytesPerSec", s.upBytesPerSec}});
  return out;
}

}  // namespace ostrel::window
