// The rules of TrafficSparklineView: download and upload as two smooth curves
// with filled areas over a three-line grid, on one shared vertical scale.
#pragma once

#include <QColor>
#include <QPointF>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <vector>

#include "app/ui/kit/presenter.h"

namespace ostrel::kit {

class SparklinePresenter : public Presenter {
  Q_OBJECT
  QML_ELEMENT
  // Samples oldest first; each carries downBytesPerSec and upBytesPerSec (a
  // JavaScript object, a QObject or a gadget).
  Q_PROPERTY(QVariantList samples READ samples WRITE setSamples NOTIFY changed)
  Q_PROPERTY(qreal width READ width WRITE setWidth NOTIFY changed)
  Q_PROPERTY(qreal height READ height WRITE setHeight NOTIFY changed)
  Q_PROPERTY(bool connected READ connected WRITE setConnected NOTIFY changed)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(qreal scale READ scale NOTIFY changed)
  Q_PROPERTY(QString downLinePath READ downLinePath NOTIFY changed)
  Q_PROPERTY(QString downAreaPath READ downAreaPath NOTIFY changed)
  Q_PROPERTY(QString upLinePath READ upLinePath NOTIFY changed)
  Q_PROPERTY(QString upAreaPath READ upAreaPath NOTIFY changed)
  Q_PROPERTY(QVariantList gridLineY READ gridLineY NOTIFY changed)
  Q_PROPERTY(QVariantList gridLineColors READ gridLineColors NOTIFY changed)
  Q_PROPERTY(QColor downAreaTop READ downAreaTop NOTIFY changed)
  Q_PROPERTY(QColor downAreaBottom READ downAreaBottom CONSTANT)
  Q_PROPERTY(QColor downLineColor READ downLineColor NOTIFY changed)
  Q_PROPERTY(QColor downGlowColor READ downGlowColor NOTIFY changed)
  Q_PROPERTY(qreal downLineWidth READ downLineWidth CONSTANT)
  Q_PROPERTY(qreal downGlowRadius READ downGlowRadius CONSTANT)
  Q_PROPERTY(QColor upAreaTop READ upAreaTop NOTIFY changed)
  Q_PROPERTY(QColor upAreaBottom READ upAreaBottom CONSTANT)
  Q_PROPERTY(QColor upLineColor READ upLineColor NOTIFY changed)
  Q_PROPERTY(qreal upLineWidth READ upLineWidth CONSTANT)

 public:
  struct Rate {
    double down = 0;
    double up = 0;
  };
  static constexpr double scaleFloor = 51200;  // 50 KiB/s
  static constexpr double headroom = 1.15;
  static constexpr double inset = 3;

  using Presenter::Presenter;

  QVariantList samples() const { return samples_; }
  void setSamples(const QVariantList& v);
  qreal width() const { return width_; }
  void setWidth(qreal v) { assign(width_, v); }
  qreal height() const { return height_; }
  void setHeight(qreal v) { assign(height_, v); }
  bool connected() const { return connected_; }
  void setConnected(bool v) { assign(connected_, v); }
  bool dark() const { return dark_; }
  void setDark(bool v) { assign(dark_, v); }

  qreal scale() const { return scaleOf(rates_); }
  QString downLinePath() const { return curvePath(points(rates_, true, width_, height_)); }
  QString downAreaPath() const { return areaPath(points(rates_, true, width_, height_), height_); }
  QString upLinePath() const { return curvePath(points(rates_, false, width_, height_)); }
  QString upAreaPath() const { return areaPath(points(rates_, false, width_, height_), height_); }
  QVariantList gridLineY() const;
  QVariantList gridLineColors() const;
  QColor downAreaTop() const;
  QColor downAreaBottom() const;
  QColor downLineColor() const;
  QColor downGlowColor() const;
  qreal downLineWidth() const { return 2; }
  qreal downGlowRadius() const { return 5; }
  QColor upAreaTop() const;
  QColor upAreaBottom() const;
  QColor upLineColor() const;
  qreal upLineWidth() const { return 1.5; }

  // The geometry, as pure functions of the samples and the view's size.
  static Rate rateOf(const QVariant& sample);
  static double scaleOf(const std::vector<Rate>& rates);
  static std::vector<QPointF> points(const std::vector<Rate>& rates, bool download, double width, double height);
  // SVG path data: the curve with horizontal tangents at every sample, and the
  // area under it down to the bottom edge. Empty without points.
  static QString curvePath(const std::vector<QPointF>& points);
  static QString areaPath(const std::vector<QPointF>& points, double height);

 private:
  QVariantList samples_;
  std::vector<Rate> rates_;
  qreal width_ = 0;
  qreal height_ = 0;
  bool connected_ = false;
  bool dark_ = false;
};

}  // namespace ostrel::kit
