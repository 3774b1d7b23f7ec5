/*
 * Turns the sample list into per-sample download and upload rates, then into points and SVG path
 * strings, plus grid positions and colours. setSamples reads the rates once and caches them in
 * rates_. Each path getter rebuilds the points from that cache at the current width and height on
 * every read, so a resize needs no new samples. Both directions share one scale from scaleOf, so
 * equal rates land at equal heights.
 */
#include "app/ui/kit/sparkline_presenter.h"

#include <QMetaProperty>

#include <algorithm>
#include <cmath>

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/system_colors.h"

namespace ostrel::kit {

namespace {

// Negative, infinite and missing rates count as nothing.
double finiteRate(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

// Reads one numeric field from a JavaScript object (which arrives as a QVariantMap), a QObject or
// a gadget. Any other value, and any missing key or property, gives 0.
double readNumber(const QVariant& item, const char* key) {
  if (item.metaType().id() == QMetaType::QVariantMap)
    return item.toMap().value(QLatin1String(key)).toDouble();
  if (QObject* object = item.value<QObject*>()) return object->property(key).toDouble();
  if (const QMetaObject* gadget = item.metaType().metaObject()) {
    const int index = gadget->indexOfProperty(key);
    if (index >= 0) return gadget->property(index).readOnGadget(item.constData()).toDouble();
  }
  return 0;
}

QString num(double v) { return QString::number(v, 'f', 2); }
QString pointText(const QPointF& p) { return num(p.x()) + ' ' + num(p.y()); }

}  // namespace

// Emits changed on every call, even when the list is identical.
void SparklinePresenter::setSamples(const QVariantList& v) {
  samples_ = v;
  rates_.clear();
  rates_.reserve(v.size());
  for (const QVariant& sample : v) rates_.push_back(rateOf(sample));
  emit changed();
}

SparklinePresenter::Rate SparklinePresenter::rateOf(const QVariant& sample) {
  return {finiteRate(readNumber(sample, "downBytesPerSec")), finiteRate(readNumber(sample, "upBytesPerSec"))};
}

// Takes the peak across both directions plus 15% headroom, never below 50 KiB/s. A peak of 100000
// gives 115000; a peak of 20000, or no samples at all, gives 51200.
double SparklinePresenter::scaleOf(const std::vector<Rate>& rates) {
  double peak = 0;
  for (const Rate& r : rates) peak = std::max({peak, r.down, r.up});
  return std::max(peak * headroom, scaleFloor);
}

std::vector<QPointF> SparklinePresenter::points(const std::vector<Rate>& rates, bool download, double width,
                                                double height) {
  std::vector<QPointF> out;
  const size_t n = rates.size();
  if (n == 0) return out;
  const double scale = scaleOf(rates);
  // Samples are spread evenly from x 0 to x width; a lone sample sits at x 0.
  const double step = n == 1 ? width : width / static_cast<double>(n - 1);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const double v = std::clamp(download ? rates[i].down : rates[i].up, 0.0, scale);
    // A rate of 0 maps to height minus inset, and the scale maps to inset. With height 40 and
    // scale 51200, a rate of 25600 lands at 40 - 3 - 34 * 0.5 = 20.
    out.emplace_back(step * static_cast<double>(i), height - inset - (height - 2 * inset) * v / scale);
  }
  return out;
}

QString SparklinePresenter::curvePath(const std::vector<QPointF>& points) {
  if (points.empty()) return {};
  QString path = "M " + pointText(points.front());
  // A lone point still yields a drawable path: a zero-length line.
  if (points.size() == 1) return path + " L " + pointText(points.front());
  for (size_t i = 1; i < points.size(); ++i) {
    const QPointF p = points[i - 1];
    const QPointF c = points[i];
    // Each control point sits a quarter of the way in from its end, at that end's height, which
    // makes the tangent at every sample flat. From (0,10) to (20,30) the controls are (5,10) and
    // (15,30).
    const double m = (p.x() + c.x()) / 2;
    path += " C " + pointText({(p.x() + m) / 2, p.y()}) + ' ' + pointText({(c.x() + m) / 2, c.y()}) + ' ' +
            pointText(c);
  }
  return path;
}

QString SparklinePresenter::areaPath(const std::vector<QPointF>& points, double height) {
  if (points.empty()) return {};
  return curvePath(points) + " L " + pointText({points.back().x(), height}) + " L " +
         pointText({points.front().x(), height}) + " Z";
}

// Divider lines at the top, the middle and the bottom, the bottom one stronger.
QVariantList SparklinePresenter::gridLineY() const {
  const qreal line = 1;
  // With a 1-unit line, a height of 40 gives 0, 19.5 and 39, so the bottom line ends on the edge.
  // Heights below 1 clamp to 0.
  return {0.0, std::max<qreal>(0, (height_ - line) / 2), std::max<qreal>(0, height_ - line)};
}

QVariantList SparklinePresenter::gridLineColors() const {
  const QColor divider = SystemColors::separator(dark_);
  return {withOpacity(divider, 0.1), withOpacity(divider, 0.1), withOpacity(divider, 0.15)};
}

QColor SparklinePresenter::downAreaTop() const { return withOpacity(AppChrome::accent(), connected_ ? 0.28 : 0.08); }
QColor SparklinePresenter::downAreaBottom() const { return withOpacity(AppChrome::accent(), 0.01); }
QColor SparklinePresenter::downLineColor() const {
  return connected_ ? AppChrome::accent() : withOpacity(SystemColors::secondary(dark_), 0.4);
}
QColor SparklinePresenter::downGlowColor() const {
  return connected_ ? withOpacity(AppChrome::accent(), 0.55) : QColor(Qt::transparent);
}
QColor SparklinePresenter::upAreaTop() const { return withOpacity(AppChrome::emerald(), connected_ ? 0.2 : 0.05); }
QColor SparklinePresenter::upAreaBottom() const { return withOpacity(AppChrome::emerald(), 0.01); }
QColor SparklinePresenter::upLineColor() const {
  return connected_ ? AppChrome::emerald() : withOpacity(SystemColors::secondary(dark_), 0.3);
}

}  // namespace ostrel::kit
