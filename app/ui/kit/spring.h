// A spring described as the views describe it: a response (the period of the
// undamped oscillation, in seconds) and a damping fraction (1 is critical).
// Qt 6.4 animates with easing curves over a fixed duration, so the spring
// becomes the duration it takes to settle and a curve that follows its motion
// from rest to the target.
#pragma once

#include <QEasingCurve>

namespace ostrel::kit {

class Spring {
 public:
  Spring(double response, double dampingFraction);

  // Progress towards the target, t seconds after the start, from rest.
  double value(double seconds) const;
  // When the motion stays within 0.1% of the target for good.
  double settlingTime() const { return settle_; }
  int durationMs() const;
  QEasingCurve easingCurve() const;

 private:
  double omega_;  // undamped angular frequency
  double zeta_;
  double settle_;
};

}  // namespace ostrel::kit
