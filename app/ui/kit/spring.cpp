#include "app/ui/kit/spring.h"

#include <QPointF>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ostrel::kit {

namespace {
constexpr double settleTolerance = 0.001;
constexpr double longestSettle = 10.0;
// Qt 6.4's Bézier easing keeps at most ten segments in fixed storage and
// writes past it for more.
constexpr int curveSegments = 10;
}  // namespace

Spring::Spring(double response, double dampingFraction)
    : omega_(2 * std::numbers::pi / std::max(response, 0.001)), zeta_(std::max(dampingFraction, 0.01)), settle_(0) {
  constexpr double step = 0.001;
  for (double t = 0; t <= longestSettle; t += step)
    if (std::abs(1 - value(t)) > settleTolerance) settle_ = t + step;
}

double Spring::value(double t) const {
  if (t <= 0) return 0;
  const double w = omega_;
  if (zeta_ < 1) {
    const double wd = w * std::sqrt(1 - zeta_ * zeta_);
    return 1 - std::exp(-zeta_ * w * t) * (std::cos(wd * t) + zeta_ * w / wd * std::sin(wd * t));
  }
  if (zeta_ == 1) return 1 - std::exp(-w * t) * (1 + w * t);
  const double root = std::sqrt(zeta_ * zeta_ - 1);
  const double r1 = -w * (zeta_ - root);
  const double r2 = -w * (zeta_ + root);
  return 1 + (r2 * std::exp(r1 * t) - r1 * std::exp(r2 * t)) / (r1 - r2);
}

int Spring::durationMs() const { return std::max(1, static_cast<int>(std::lround(settle_ * 1000))); }

// Cubic Hermite pieces through samples of the motion, written as Bézier segments.
QEasingCurve Spring::easingCurve() const {
  const double total = std::max(settle_, 0.001);
  // The last point is the target itself; the motion is within 0.1% of it there.
  const auto at = [&](double p) { return p >= 1 ? 1.0 : value(p * total); };
  const auto slope = [&](double p) {
    constexpr double h = 1e-4;
    return (value((p + h) * total) - value(std::max(p - h, 0.0) * total)) / (p + h - std::max(p - h, 0.0));
  };
  QEasingCurve curve(QEasingCurve::BezierSpline);
  const double h = 1.0 / curveSegments;
  for (int i = 0; i < curveSegments; ++i) {
    const double p0 = i * h;
    const double p1 = (i + 1) * h;
    const double y0 = at(p0);
    const double y1 = at(p1);
    curve.addCubicBezierSegment(QPointF(p0 + h / 3, y0 + slope(p0) * h / 3), QPointF(p1 - h / 3, y1 - slope(p1) * h / 3),
                                QPointF(p1, y1));
  }
  return curve;
}

}  // namespace ostrel::kit
