// The traffic monitor for QML: its published fields as properties, re-read on
// one `changed` signal after every sample, reset or stop. Made by QML it
// follows the app's shared monitor; tests hand it a monitor of their own.
#pragma once

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/services/traffic_monitor.h"

namespace ostrel::window {

class TrafficFeed : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double downSpeed READ downSpeed NOTIFY changed)
  Q_PROPERTY(double upSpeed READ upSpeed NOTIFY changed)
  // Oldest first; each entry a map with downBytesPerSec and upBytesPerSec.
  Q_PROPERTY(QVariantList speedHistory READ speedHistory NOTIFY changed)
  Q_PROPERTY(qint64 totalRxBytes READ totalRxBytes NOTIFY changed)
  Q_PROPERTY(qint64 uptimeSeconds READ uptimeSeconds NOTIFY changed)

 public:
  // Over NetworkTrafficMonitor::shared(), made on first use.
  explicit TrafficFeed(QObject* parent = nullptr);
  // Over a monitor that outlives the feed.
  explicit TrafficFeed(app::NetworkTrafficMonitor& monitor, QObject* parent = nullptr);

  double downSpeed() const { return monitor_.downSpeed(); }
  double upSpeed() const { return monitor_.upSpeed(); }
  QVariantList speedHistory() const;
  qint64 totalRxBytes() const { return monitor_.totalRxBytes(); }
  qint64 uptimeSeconds() const { return monitor_.uptimeSeconds(); }

 signals:
  void changed();

 private:
  app::NetworkTrafficMonitor& monitor_;
  app::Subscription subscription_;
};

}  // namespace ostrel::window
