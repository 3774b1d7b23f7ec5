// An animation driver whose time moves only when told to, so that every
// screenshot catches the running animations at the same instant.
#pragma once

#include <QAnimationDriver>

namespace ostrel::gallery {

class FrozenClock : public QAnimationDriver {
 public:
  using QAnimationDriver::QAnimationDriver;

  qint64 elapsed() const override { return now_; }
  // Moves time forward in frame-sized steps and lets the animations follow.
  void advance(qint64 ms);

 private:
  qint64 now_ = 0;
};

}  // namespace ostrel::gallery
