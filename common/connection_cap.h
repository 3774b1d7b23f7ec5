// The connections a server serves at once, bounded. Each connection holds a
// Place for as long as it is served. At the cap a newcomer takes the place of
// the connection whose client has been quiet longest, once that one has been
// quiet for shedAfter: a client that talks is never long without a place,
// and clients that only hold connections open cannot keep others out. A
// connection at work (the server busy for it) is never given up; but while a
// newcomer waits at the cap, the next connection that has held its place for
// shedAfter and whose turn ends (at work, then quiet) gives its place up, so
// that clients that keep the server busy without a pause take turns with the
// newcomers instead of keeping them out, and a client that sends a few
// commands at once still has them all answered.
//
// Thread-safe: places may be marked and dropped on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace ostrel {

class ConnectionCap {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr size_t kDefaultGivingUp = 16;

  struct Limits {
    size_t maxConnections = 64;
    std::chrono::milliseconds shedAfter{1000};
    // Connections given up that may still be ending at once: each holds its
    // descriptor (and maybe a thread) until it has, on a worker that may lag
    // behind, so newcomers wait while this many have not.
    size_t maxGivingUp = kDefaultGivingUp;
  };

  explicit ConnectionCap(Limits limits, Now now = &Clock::now);
  ConnectionCap(const ConnectionCap&) = delete;
  ConnectionCap& operator=(const ConnectionCap&) = delete;
  ~ConnectionCap();  // every place must be gone by then

  class Place {
    struct Key {
      explicit Key() = default;
    };

   public:
    struct Entry;
    Place(Key, ConnectionCap& cap, std::list<Entry>::iterator it) : cap_(cap), it_(it) {}
    ~Place();  // leaves the table
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // The client keeps the server waiting from now on (it has just sent
    // something or been answered). False once the place was given up,
    // which includes now, when a turn at work ends while a newcomer waits
    // and the place has been held for shedAfter.
    bool quiet();
    // The server works for the client until quiet() again; meanwhile the
    // place is never given up. False once it was.
    bool atWork();
    bool givenUp() const;

   private:
    friend class ConnectionCap;
    ConnectionCap& cap_;
    std::list<Entry>::iterator it_;
  };

  struct Admission {
    std::unique_ptr<Place> place;  // none when the table is full
    // With no place: when a place may be free at the latest (a connection
    // becomes quiet long enough to be given up); one may free sooner.
    std::chrono::nanoseconds retryIn{0};
    uint64_t seen = 0;  // the table as it was refused
  };
  // A place for a newcomer, quiet from now. `giveUp` ends the connection
  // should its place be taken for another later: it runs on the thread of
  // that later admit, outside the cap's lock, and must be safe to call while
  // the connection ends of its own accord.
  Admission admit(std::function<void()> giveUp);

  // After a refusal: waits until a place has left since, wake() is called
  // or the refusal's retryIn has passed.
  void waitForRoom(const Admission& refused);
  void wake();

  // Connections served, and of them those given up that have not yet gone.
  size_t size() const;
  size_t givingUp() const;
  const Limits& limits() const { return limits_; }

 private:
  enum class State { Quiet, AtWork, GivenUp };
  const Limits limits_;
  const Now now_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::list<Place::Entry> entries_;
  size_t live_ = 0;     // entries not given up
  bool wanted_ = false;  // a newcomer was refused since the last admission
  uint64_t changes_ = 0;  // places left, wake() calls: what waitForRoom waits for
};

struct ConnectionCap::Place::Entry {
  State state = State::Quiet;
  Clock::time_point since;
  Clock::time_point admitted;
  std::function<void()> giveUp;
};

}  // namespace ostrel
