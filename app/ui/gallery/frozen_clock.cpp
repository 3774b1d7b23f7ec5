#include "app/ui/gallery/frozen_clock.h"

#include <algorithm>

namespace ostrel::gallery {

void FrozenClock::advance(qint64 ms) {
  constexpr qint64 frame = 16;
  for (qint64 left = ms; left > 0; left -= frame) {
    now_ += std::min(frame, left);
    QAnimationDriver::advance();
  }
}

}  // namespace ostrel::gallery
