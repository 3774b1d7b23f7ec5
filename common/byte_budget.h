// Bytes shared out among the connections of one server: what a connection
// buffers beyond its own allowance it holds as a share of this budget, and
// the share goes back as the connection is done with those bytes. A share
// that finds no room left is refused, so that many connections together
// cannot hold more than the budget, however their bytes arrive.
#pragma once

#include <atomic>
#include <cstddef>

namespace ostrel {

class ByteBudget {
 public:
  explicit ByteBudget(size_t bytes) : left_(bytes) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // False, taking nothing, when fewer than n are left.
  bool take(size_t n) {
    size_t left = left_.load();
    do {
      if (left < n) return false;
    } while (!left_.compare_exchange_weak(left, left - n));
    return true;
  }
  void give(size_t n) { left_ += n; }
  size_t left() const { return left_.load(); }

  // One connection's part, given back whole as it goes.
  class Share {
   public:
    explicit Share(ByteBudget& budget) : budget_(budget) {}
    ~Share() { release(); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    size_t held() const { return held_; }
    // Raises the part to n bytes (a smaller n leaves it as it is); false,
    // leaving it as it was, when the budget has no room for them.
    bool growTo(size_t n) {
      if (n <= held_) return true;
      if (!budget_.take(n - held_)) return false;
      held_ = n;
      return true;
    }
    void release() {
      if (held_) budget_.give(held_);
      held_ = 0;
    }

   private:
    ByteBudget& budget_;
    size_t held_ = 0;
  };

  // What one user holds: its first `allowance` bytes its own, the rest a
  // share of the budget; all of it counted in `counted` (the server's bytes
  // held) until it goes.
  class Hold {
   public:
    Hold(ByteBudget& budget, size_t allowance, std::atomic<size_t>& counted)
        : allowance_(allowance), share_(budget), counted_(counted) {}
    ~Hold() { counted_ -= held_; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    size_t held() const { return held_; }
    // Raises the hold to n bytes (a smaller n leaves it as it is); false,
    // leaving it as it was, when the budget has no room for them.
    bool growTo(size_t n) {
      if (n <= held_) return true;
      if (n > allowance_ && !share_.growTo(n - allowance_)) return false;
      counted_ += n - held_;
      held_ = n;
      return true;
    }
    bool add(size_t n) { return growTo(held_ + n); }
    // n bytes fewer; the share goes back once the rest fits the allowance.
    void shrinkBy(size_t n) {
      held_ -= n;
      counted_ -= n;
      if (held_ <= allowance_) share_.release();
    }
    void clear() { shrinkBy(held_); }

   private:
    const size_t allowance_;
    Share share_;
    std::atomic<size_t>& counted_;
    size_t held_ = 0;
  };

 private:
  std::atomic<size_t> left_;
};

}  // namespace ostrel
