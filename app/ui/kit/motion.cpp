/*
 * Builds the named easing curves as single cubic Bézier segments running from (0,0) to (1,1).
 * Spring curves and their durations are delegated to Spring, which is built on each call from the
 * same response and damping fraction.
 */
#include "app/ui/kit/motion.h"

#include "app/ui/kit/spring.h"

#include <QPointF>

namespace ostrel::kit {

namespace {
QEasingCurve bezier(qreal x1, qreal y1, qreal x2, qreal y2) {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
  return curve;
}
}  // namespace

QEasingCurve Motion::easeInOut() { return bezier(0.42, 0, 0.58, 1); }
QEasingCurve Motion::easeOut() { return bezier(0, 0, 0.58, 1); }
QEasingCurve Motion::easeIn() { return bezier(0.42, 0, 1, 1); }

QEasingCurve Motion::spring(double response, double dampingFraction) {
  return Spring(response, dampingFraction).easingCurve();
}

int Motion::springDuration(double response, double dampingFraction) {
  return Spring(response, dampingFraction).durationMs();
}

}  // namespace ostrel::kit
