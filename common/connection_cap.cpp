/*
 * Keeps the cap's table as a list of entries under one mutex. admit appends an entry, at the cap
 * first marking the longest-quiet one GivenUp and calling its giveUp. Each Place flips its own
 * entry between Quiet and AtWork, and its destructor erases it. live_ counts entries not given up,
 * so entries_.size() - live_ are those still ending. changes_ with changed_ lets refused callers
 * in waitForRoom wake when a place leaves or wake() is called.
 */
#include "common/connection_cap.h"

#include <cassert>

namespace ostrel {

ConnectionCap::ConnectionCap(Limits limits, Now now) : limits_(limits), now_(std::move(now)) {}

ConnectionCap::~ConnectionCap() { assert(entries_.empty()); }

ConnectionCap::Place::~Place() {
  {
    std::lock_guard lock(cap_.mu_);
    // A given-up entry left live_ when it was given up; counting it again would undercount.
    if (it_->state != State::GivenUp) --cap_.live_;
    cap_.entries_.erase(it_);
    ++cap_.changes_;
  }
  cap_.changed_.notify_all();
}

bool ConnectionCap::Place::quiet() {
  {
    std::lock_guard lock(cap_.mu_);
    if (it_->state == State::GivenUp) return false;
    const auto now = cap_.now_();
    // The place is kept when the call does not end a turn at work, no newcomer waits, it was
    // admitted under shedAfter ago, or maxGivingUp are already ending. For example, admitted at 0
    // with shedAfter 1000ms, a turn ending at 1500ms while wanted_ is set gives it up.
    if (it_->state != State::AtWork || !cap_.wanted_ || now - it_->admitted < cap_.limits_.shedAfter ||
        cap_.entries_.size() - cap_.live_ >= cap_.limits_.maxGivingUp) {
      it_->state = State::Quiet;
      it_->since = now;
      return true;
    }
    // Its turn is over and a newcomer waits: the place is the newcomer's.
    it_->state = State::GivenUp;
    --cap_.live_;
    // Only one turn-ending place yields per refused newcomer; a later refusal sets wanted_ again.
    cap_.wanted_ = false;
    ++cap_.changes_;
  }
  cap_.changed_.notify_all();
  return false;
}

bool ConnectionCap::Place::atWork() {
  std::lock_guard lock(cap_.mu_);
  if (it_->state == State::GivenUp) return false;
  it_->state = State::AtWork;
  return true;
}

bool ConnectionCap::Place::givenUp() const {
  std::lock_guard lock(cap_.mu_);
  return it_->state == State::GivenUp;
}

ConnectionCap::Admission ConnectionCap::admit(std::function<void()> giveUp) {
  std::function<void()> toGiveUp;
  Admission admission;
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    // Taken before any decision, so waitForRoom can tell whether the table changed since this
    // refusal.
    admission.seen = changes_;
    if (live_ >= limits_.maxConnections) {
      if (entries_.size() - live_ >= limits_.maxGivingUp) {
        wanted_ = true;
        admission.retryIn = limits_.shedAfter;  // or sooner, as one of them goes
        return admission;
      }
      auto quietest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->state == State::Quiet && (quietest == entries_.end() || it->since < quietest->since)) quietest = it;
      if (quietest == entries_.end()) {
        wanted_ = true;
        admission.retryIn = limits_.shedAfter;  // all at work: until a turn ends
        return admission;
      }
      // For example, quiet since 200ms ago with shedAfter 1000ms gives retryIn 800ms.
      auto left = quietest->since + limits_.shedAfter - now;
      if (left > Clock::duration::zero()) {
        wanted_ = true;
        admission.retryIn = left;
        return admission;
      }
      quietest->state = State::GivenUp;
      toGiveUp = std::move(quietest->giveUp);
      --live_;
    }
    auto it = entries_.insert(entries_.end(), Place::Entry{State::Quiet, now, now, std::move(giveUp)});
    ++live_;
    wanted_ = false;
    admission.place = std::make_unique<Place>(Place::Key{}, *this, it);
  }
  // This runs after the lock is released, because ending the connection may drop its Place, whose
  // destructor takes mu_.
  if (toGiveUp) toGiveUp();
  return admission;
}

void ConnectionCap::waitForRoom(const Admission& refused) {
  std::unique_lock lock(mu_);
  // The predicate makes spurious wakeups wait on. A refusal whose seen already differs returns at
  // once.
  changed_.wait_for(lock, refused.retryIn, [&] { return changes_ != refused.seen; });
}

void ConnectionCap::wake() {
  {
    std::lock_guard lock(mu_);
    ++changes_;
  }
  changed_.notify_all();
}

size_t ConnectionCap::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t ConnectionCap::givingUp() const {
  std::lock_guard lock(mu_);
  return entries_.size() - live_;
}

}  // namespace ostrel
