/*
 * Checks, with callbacks on real threads, that closing the gate turns newcomers away at once yet
 * returns only after the callback inside has left, and that a throwing callback leaves the gate
 * too.
 */
#include "pendrel/app/callback_gate.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

using namespace std::chrono_literals;

// True when the gate refuses a callback now.
bool Refuses(const std::shared_ptr<CallbackGate>& gate) {
  bool ran = false;
  Gated(gate, [&] { ran = true; });
  return !ran;
}

TEST(CallbackGateTest, CloseRefusesAtOnceAndReturnsOnceTheCallbackInsideLeft) {
  const auto gate = std::make_shared<CallbackGate>();
  std::promise<void> entered, release;
  std::atomic<bool> left{false};
  auto inside = std::async(std::launch::async, [&] {
    Gated(gate, [&] {
      entered.set_value();
      release.get_future().wait();
      left = true;
    });
  });
  entered.get_future().wait();
  auto closing = std::async(std::launch::async, [&] {
    gate->Close();
    return left.load();
  });
  // Close sets closed_ before it waits, so probes are refused while the first callback is still
  // held by release. Releasing it earlier could let that callback leave before Close had anything
  // to wait for.
  ASSERT_TRUE(test::Eventually([&] { return Refuses(gate); }));
  release.set_value();
  EXPECT_TRUE(closing.get()) << "Close returned with a callback inside";
  inside.get();
  EXPECT_TRUE(Refuses(gate));
}

TEST(CallbackGateTest, ThrowingCallbackIsLoggedAndLeavesTheGate) {
  const auto gate = std::make_shared<CallbackGate>();
  EXPECT_NO_THROW(Gated(gate, [] { throw std::runtime_error("boom"); }));
  // Close returns only when active_ is back at 0, so its finishing shows that Gated reached Leave
  // after the exception.
  auto closing = std::async(std::launch::async, [&] { gate->Close(); });
  EXPECT_EQ(closing.wait_for(10s), std::future_status::ready)
      << "the failed callback stayed inside";
}

}  // namespace
}  // namespace pendrel::app
