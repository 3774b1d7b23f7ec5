#include "app/ui/gallery/frozen_clock.h"

#include <QCoreApplication>

#include <algorithm>

namespace ostrel::gallery {

void FrozenClock::advance(qint64 ms) {
  constexpr qint64 frame = 16;
  for (qint64 left = ms; left > 0; left -= frame) {
    // An animation begun just now joins the timer in a queued call; let it in first.
    QCoreApplication::processEvents();
    now_ += std::min(frame, left);
    QAnimationDriver::advance();
  }
}

}  // namespace ostrel::gallery
