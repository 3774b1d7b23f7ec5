#include "app/ui/kit/rounded_mask.h"

#include <algorithm>
#include <cmath>

namespace ostrel::kit {

bool RoundedMask::contains(const QPointF& point) const {
  const qreal x = point.x();
  const qreal y = point.y();
  if (x < 0 || y < 0 || x > width_ || y > height_) return false;
  const qreal half = std::min(width_, height_) / 2;
  const qreal r = radius_ < 0 ? half : std::min(radius_, half);
  // Distance from the nearest corner circle's centre, when in a corner square.
  const qreal cx = std::clamp(x, r, width_ - r);
  const qreal cy = std::clamp(y, r, height_ - r);
  return std::hypot(x - cx, y - cy) <= r;
}

}  // namespace ostrel::kit
