#include "common/connection_cap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/byte_budget.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test says so.
struct FakeClock {
  ConnectionCap::Clock::time_point t{std::chrono::seconds(1000)};
  ConnectionCap::Now now() {
    return [this] { return t; };
  }
};

TEST(ConnectionCap, ANewcomerAtTheCapTakesThePlaceOfTheQuietestOnceQuietLongEnough) {
  FakeClock clock;
  ConnectionCap cap({/*maxConnections=*/2, /*shedAfter=*/1000ms}, clock.now());
  int gaveUpA = 0, gaveUpB = 0;
  auto a = cap.admit([&] { ++gaveUpA; }).place;
  clock.t += 100ms;
  auto b = cap.admit([&] { ++gaveUpB; }).place;
  ASSERT_TRUE(a && b);

  // Full, and nobody quiet long enough: no place, and when to look again.
  clock.t += 500ms;
  auto refused = cap.admit([] {});
  EXPECT_FALSE(refused.place);
  EXPECT_EQ(refused.retryIn, 400ms);  // a has been quiet 600 ms of its 1000

  // b talks; a stays quiet: a is the one given up.
  EXPECT_TRUE(b->quiet());
  clock.t += 400ms;
  auto c = cap.admit([] {});
  ASSERT_TRUE(c.place);
  EXPECT_EQ(gaveUpA, 1);
  EXPECT_EQ(gaveUpB, 0);
  EXPECT_TRUE(a->givenUp());
  EXPECT_FALSE(a->quiet());  // given up is final
  EXPECT_FALSE(a->atWork());
  EXPECT_EQ(cap.size(), 3u);  // a still closing
  EXPECT_EQ(cap.givingUp(), 1u);
  a.reset();
  EXPECT_EQ(cap.size(), 2u);
  EXPECT_EQ(cap.givingUp(), 0u);
}

// Connections given up still hold their descriptors until they end: while
// the bound of them is still ending, a newcomer waits, and one that ends
// lets it in.
TEST(ConnectionCap, NewcomersWaitWhileTheGivenUpOnesBeyondTheBoundStillEnd) {
  FakeClock clock;
  ConnectionCap cap({.maxConnections = 1, .shedAfter = 100ms, .maxGivingUp = 2}, clock.now());
  std::vector<std::unique_ptr<ConnectionCap::Place>> ending;
  auto current = cap.admit([] {}).place;
  for (int i = 0; i < 2; ++i) {
    clock.t += 100ms;
    auto next = cap.admit([] {}).place;
    ASSERT_TRUE(next) << i;
    ending.push_back(std::move(current));
    current = std::move(next);
  }
  EXPECT_EQ(cap.givingUp(), 2u);
  clock.t += 100ms;
  auto refused = cap.admit([] {});
  EXPECT_FALSE(refused.place) << "a third would be given up while two still end";
  EXPECT_EQ(refused.retryIn, 100ms);
  EXPECT_FALSE(current->givenUp());
  ending.front().reset();
  cap.waitForRoom(refused);  // returns at once: one has ended
  EXPECT_TRUE(cap.admit([] {}).place);
  EXPECT_TRUE(current->givenUp());
}

TEST(ConnectionCap, AConnectionAtWorkIsNeverGivenUp) {
  FakeClock clock;
  ConnectionCap cap({1, 10ms}, clock.now());
  bool gaveUp = false;
  auto a = cap.admit([&] { gaveUp = true; }).place;
  ASSERT_TRUE(a->atWork());
  clock.t += 1h;
  auto refused = cap.admit([] {});
  EXPECT_FALSE(refused.place);
  EXPECT_EQ(refused.retryIn, 10ms);
  EXPECT_FALSE(gaveUp);
  EXPECT_FALSE(a->givenUp());
}

// Clients that keep the server busy without a pause never become quiet
// long enough to be given up: they take turns with the newcomers instead.
TEST(ConnectionCap, WhileANewcomerWaitsTheNextTurnThatEndsGivesItsPlace) {
  FakeClock clock;
  ConnectionCap cap({2, 1000ms}, clock.now());
  auto a = cap.admit([] {}).place;
  auto b = cap.admit([] {}).place;
  ASSERT_TRUE(a->atWork() && b->atWork());
  EXPECT_TRUE(a->quiet());  // nobody waits: the turn ends as usual
  ASSERT_TRUE(a->atWork());

  auto refused = cap.admit([] {});
  ASSERT_FALSE(refused.place);
  // Held for less than a turn, a place is kept: the client's next command,
  // sent with the first, is answered too.
  clock.t += 999ms;
  EXPECT_TRUE(b->quiet());
  ASSERT_TRUE(b->atWork());
  clock.t += 1ms;
  EXPECT_FALSE(b->quiet());  // b's turn ends first: its place is the newcomer's
  EXPECT_TRUE(b->givenUp());
  EXPECT_TRUE(a->quiet());   // one place for one newcomer: a goes on
  EXPECT_FALSE(a->givenUp());
  cap.waitForRoom(refused);  // told at once
  auto c = cap.admit([] {}).place;
  ASSERT_TRUE(c);
  ASSERT_TRUE(a->atWork());
  EXPECT_TRUE(a->quiet());  // admitted: nobody waits any more

  // A client that only talks (never at work) is not made to yield.
  ConnectionCap quietOnly({1, 1000ms}, clock.now());
  auto d = quietOnly.admit([] {}).place;
  EXPECT_FALSE(quietOnly.admit([] {}).place);
  EXPECT_TRUE(d->quiet());
}

TEST(ConnectionCap, APlaceThatLeavesMakesRoomAndWakesAWaiter) {
  ConnectionCap cap({1, 1h});
  auto a = cap.admit([] {}).place;
  auto refused = cap.admit([] {});
  EXPECT_FALSE(refused.place);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    cap.waitForRoom(refused);
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  a.reset();
  waiter.join();
  EXPECT_TRUE(cap.admit([] {}).place);

  // wake() ends a wait too (a server that stops).
  auto b = cap.admit([] {}).place;
  refused = cap.admit([] {});
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    cap.wake();
  });
  cap.waitForRoom(refused);
  stopper.join();

  // A place that left between the refusal and the wait is not missed.
  refused = cap.admit([] {});
  b.reset();
  cap.waitForRoom(refused);  // returns at once, not after an hour
}

TEST(ConnectionCap, ManyThreadsNeverHoldMorePlacesThanTheCap) {
  ConnectionCap cap({8, 0ms});
  std::atomic<int> gaveUp{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto a = cap.admit([&] { ++gaveUp; });
        if (!a.place) continue;
        a.place->atWork();
        a.place->quiet();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(cap.size(), 0u);
}

TEST(ByteBudget, SharesNeverTogetherExceedTheBudgetAndComeBackWhole) {
  ByteBudget budget(100);
  {
    ByteBudget::Share a(budget), b(budget);
    EXPECT_TRUE(a.growTo(60));
    EXPECT_TRUE(a.growTo(40));  // smaller: stays as it is
    EXPECT_EQ(a.held(), 60u);
    EXPECT_FALSE(b.growTo(41));
    EXPECT_EQ(b.held(), 0u);
    EXPECT_TRUE(b.growTo(40));
    EXPECT_EQ(budget.left(), 0u);
    a.release();
    EXPECT_EQ(budget.left(), 60u);
    EXPECT_TRUE(a.growTo(10));
  }
  EXPECT_EQ(budget.left(), 100u);
  EXPECT_FALSE(budget.take(101));
  EXPECT_TRUE(budget.take(100));
  budget.give(100);
}

}  // namespace
}  // namespace ostrel
