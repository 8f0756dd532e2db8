#include "common/oneshot.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(OneShotTest, StaysFiredForLateWaiters) {
  OneShot s;
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.WaitFor(1ms));
  EXPECT_FALSE(s.WaitUntil(std::chrono::steady_clock::now()));
  s.Fire();
  s.Fire();
  EXPECT_TRUE(s.Fired());
  // A waiter that comes after the fire returns at once, whatever its bound.
  EXPECT_TRUE(s.WaitFor(0ms));
  EXPECT_TRUE(s.WaitUntil(std::chrono::steady_clock::now() - 1h));
  s.Wait();
}

TEST(OneShotTest, OneFireWakesEveryWaiter) {
  OneShot s;
  constexpr int kWaiters = 4;
  std::atomic<int> woken{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      // Each kind of wait, with bounds no test run reaches.
      if (i == 0) {
        s.Wait();
        ++woken;
      } else if (i == 1 ? s.WaitFor(1h) : s.WaitUntil(std::chrono::steady_clock::now() + 1h)) {
        ++woken;
      }
    });
  }
  s.Fire();
  waiters.clear();  // joins
  EXPECT_EQ(woken, kWaiters);
}

}  // namespace
}  // namespace common
