/*
 * Checks the spring model and the easing curves built on it. A spring must start at 0 and be
 * within 0.001 of 1 at its own settling time, overshoot by the classic damped-oscillator fraction
 * when underdamped, and not at all when critically or over damped. Its QEasingCurve is compared
 * against value() with progress scaled by settlingTime(). The Motion presets must all run from 0
 * to 1, with ease-out ahead of and ease-in behind the straight line at a quarter.
 */
#include <QPointF>

#include <gtest/gtest.h>

#include "app/ui/kit/motion.h"
#include "app/ui/kit/spring.h"

namespace ostrel::kit {
namespace {

TEST(Spring, StartsAtRestAndSettlesOnTheTarget) {
  struct Case {
    double response, damping;
  };
  // Three underdamped pairs (damping below 1), one critical and one overdamped, all of which must
  // settle between 0.05 s and 2 s.
  for (const Case c : {Case{0.28, 0.78}, Case{0.24, 0.78}, Case{0.22, 0.8}, Case{0.3, 1.0}, Case{0.3, 1.6}}) {
    const Spring spring(c.response, c.damping);
    EXPECT_EQ(spring.value(0), 0);
    EXPECT_NEAR(spring.value(spring.settlingTime()), 1, 0.001) << c.response << "/" << c.damping;
    EXPECT_GT(spring.settlingTime(), 0.05);
    EXPECT_LT(spring.settlingTime(), 2.0);
  }
}

TEST(Spring, UnderdampedOvershootsByTheDampingFractionCriticalDoesNot) {
  const auto peak = [](const Spring& s) {
    double most = 0;
    // Samples every millisecond over two seconds and keeps the highest value, so peak minus 1 is
    // the overshoot; for damping 0.78 the formula gives exp(-2.450 / 0.626) ≈ 0.0199.
    for (double t = 0; t < 2; t += 0.001) most = std::max(most, s.value(t));
    return most;
  };
  // Overshoot of a damped oscillator: exp(-pi * zeta / sqrt(1 - zeta^2)).
  EXPECT_NEAR(peak(Spring(0.28, 0.78)) - 1, std::exp(-M_PI * 0.78 / std::sqrt(1 - 0.78 * 0.78)), 0.002);
  EXPECT_LE(peak(Spring(0.3, 1.0)), 1.0);
  EXPECT_LE(peak(Spring(0.3, 1.6)), 1.0);
  // The response is the undamped period: a quicker spring settles sooner.
  EXPECT_LT(Spring(0.2, 0.78).settlingTime(), Spring(0.4, 0.78).settlingTime());
}

TEST(Spring, EasingCurveFollowsTheMotion) {
  const Spring spring(0.28, 0.78);
  const QEasingCurve curve = spring.easingCurve();
  for (int i = 0; i <= 100; ++i) {
    const double p = i / 100.0;
    // Progress p stands for time p × settlingTime(), so the curve must match the spring within
    // 0.01 at each of the 101 sampled points.
    EXPECT_NEAR(curve.valueForProgress(p), spring.value(p * spring.settlingTime()), 0.01) << p;
  }
  // More segments overrun Qt 6.4's Bézier easing storage.
  EXPECT_LE(curve.toCubicSpline().size(), 3 * 10);
  EXPECT_DOUBLE_EQ(curve.valueForProgress(1), 1);
  // The static helper must give the same millisecond duration as a Spring built from the same
  // response and damping.
  EXPECT_EQ(Motion::springDuration(0.28, 0.78), spring.durationMs());
}

TEST(Motion, EaseCurvesRunFromZeroToOne) {
  for (const QEasingCurve& c : {Motion::easeInOut(), Motion::easeOut(), Motion::easeIn(), Motion::linear()}) {
    EXPECT_NEAR(c.valueForProgress(0), 0, 1e-9);
    EXPECT_NEAR(c.valueForProgress(1), 1, 1e-9);
  }
  EXPECT_NEAR(Motion::easeInOut().valueForProgress(0.5), 0.5, 1e-3);
  // At a quarter of the way, ease-out is already past 0.25 and ease-in has not reached it.
  EXPECT_GT(Motion::easeOut().valueForProgress(0.25), 0.25);
  EXPECT_LT(Motion::easeIn().valueForProgress(0.25), 0.25);
}

}  // namespace
}  // namespace ostrel::kit
