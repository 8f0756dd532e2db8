/*
 * Exercises the executor's ordering, timer, shut-down and logging rules with real threads. Tests
 * hold tasks at a gate and poll the executor's counters until it has reached the wanted state,
 * because a task not yet begun when the group closes is dropped instead of waited for. Time limits
 * in the shut-down tests sit well below the bound given to Close, so they tell an early return
 * from a wait that ran out.
 */
#include "common/executor.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/test_support.h"

namespace common {
namespace {

using namespace std::chrono_literals;

// Sends the process log to a temporary file for one test.
class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()) { SetLogFile(file_); }
  ~CapturedLog() {
    // The log is detached before the file is closed, so no later line goes to a closed stream.
    SetLogFile(nullptr);
    std::fclose(file_);
  }
  std::string Text() const {
    // Flushed first, so buffered lines are in the file before it is read from the start. Reading
    // to the end leaves the position there, and later log lines are appended, so Text can be
    // called repeatedly.
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

// A task that waits until released, so a test controls when it ends.
struct Gate {
  // Must stay declared before wait, whose initialiser takes its future from this promise. Tasks
  // capture copies of the shared future, so one set_value releases them all.
  std::promise<void> opened;
  std::shared_future<void> wait = opened.get_future().share();
};

TEST(ExecutorTest, SerialKeepsTheOrderOfEachKey) {
  Executor exec;
  std::mutex mu;
  std::vector<int> a, b;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(exec.Serial("a", "a", [&, i] {
      std::lock_guard lock(mu);
      a.push_back(i);
    }));
    ASSERT_TRUE(exec.Serial("b", "b", [&, i] {
      std::lock_guard lock(mu);
      b.push_back(i);
    }));
  }
  // Serial only queues, so the order can be judged only after all 400 tasks have run.
  ASSERT_TRUE(pendrel::test::Eventually([&] {
    std::lock_guard lock(mu);
    return a.size() == 200 && b.size() == 200;
  }));
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(a[i], i);
    EXPECT_EQ(b[i], i);
  }
}

TEST(ExecutorTest, ASlowKeyDoesNotHoldUpAnother) {
  Executor exec;
  Gate gate;
  std::atomic<bool> other_ran{false};
  ASSERT_TRUE(exec.Serial("slow", "slow", [w = gate.wait] { w.wait(); }));
  ASSERT_TRUE(exec.Serial("other", "other", [&] { other_ran = true; }));
  EXPECT_TRUE(pendrel::test::Eventually([&] { return other_ran.load(); }));
  gate.opened.set_value();
}

TEST(ExecutorTest, TimersFireWhileBlockingTasksHoldMoreThreadsThanThePool) {
  Executor exec(2);
  Gate gate;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(exec.Spawn("blocked", [w = gate.wait] { w.wait(); }));
  // All six are blocked before the timer is armed. If they ran on the pool of two, no thread would
  // be left for the timer's task.
  ASSERT_TRUE(pendrel::test::Eventually([&] { return exec.Running() == 6; }));
  std::atomic<bool> fired{false};
  ASSERT_TRUE(exec.After("timer", 10ms, [&] { fired = true; }));
  EXPECT_TRUE(pendrel::test::Eventually([&] { return fired.load(); }));
  gate.opened.set_value();
}

TEST(ExecutorTest, CloseCancelsPendingTimersAndEndsAtOnce) {
  Executor exec;
  std::atomic<bool> ran{false};
  ASSERT_TRUE(exec.After("late", 1h, [&] { ran = true; }));
  ASSERT_TRUE(pendrel::test::Eventually([&] { return exec.PendingTimers() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  exec.Close(10s);
  // Half the bound: a Close that missed the cancelled timer would sit out the full 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(exec.PendingTimers(), 0U);
  EXPECT_FALSE(ran);
}

TEST(ExecutorTest, CloseWaitsForRunningTasks) {
  Executor exec;
  Gate gate;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(exec.Post("short", [&, w = gate.wait] {
    w.wait();
    finished = true;
  }));
  // The task has to be running before the close, or it would be dropped and finished would stay
  // false.
  ASSERT_TRUE(pendrel::test::Eventually([&] { return exec.Running() == 1; }));
  // Released only once the close is under way, so the close has to wait for it.
  std::thread releaser([&] {
    if (pendrel::test::Eventually([&] { return exec.Closed(); })) gate.opened.set_value();
  });
  exec.Close(10s);
  releaser.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(exec.Running(), 0U);
}

TEST(ExecutorTest, ATaskOutlivingTheBoundIsLoggedByName) {
  CapturedLog log;
  Gate gate;
  std::promise<void> started;
  {
    Executor exec;
    ASSERT_TRUE(exec.Spawn("stuck prompt", [&, w = gate.wait] {
      started.set_value();
      w.wait();
    }));
    // Ensures the task has begun, so the close finds it in the running set and has a name to log.
    started.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    exec.Close(100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(exec.Running(), 1U);
    EXPECT_NE(
        log.Text().find("[executor] task stuck prompt still running after the shut-down wait"),
        std::string::npos)
        << log.Text();
    // This gate outlives the executor, so it is opened here; with the task still running, the
    // destructor would leave the thread behind instead of joining it.
    gate.opened.set_value();
    // Ended before the destructor, which then joins it.
    EXPECT_TRUE(pendrel::test::Eventually([&] { return exec.Running() == 0; }));
  }
}

TEST(ExecutorTest, NothingRunsAfterClose) {
  Executor exec;
  Gate gate;
  std::atomic<int> ran{0};
  // Queued behind a busy key: accepted before the close, not yet begun at it.
  ASSERT_TRUE(exec.Serial("k", "busy", [w = gate.wait] { w.wait(); }));
  ASSERT_TRUE(pendrel::test::Eventually([&] { return exec.Running() == 1; }));
  ASSERT_TRUE(exec.Serial("k", "queued", [&] { ++ran; }));
  // Close blocks until the busy task ends, and that task waits for the gate this thread opens
  // below, so it needs a thread of its own.
  std::thread closer([&] { exec.Close(10s); });
  ASSERT_TRUE(pendrel::test::Eventually([&] { return exec.Closed(); }));
  EXPECT_FALSE(exec.Post("p", [&] { ++ran; }));
  EXPECT_FALSE(exec.Spawn("s", [&] { ++ran; }));
  EXPECT_FALSE(exec.After("a", 0ms, [&] { ++ran; }));
  EXPECT_FALSE(exec.Serial("k", "s", [&] { ++ran; }));
  gate.opened.set_value();
  closer.join();
  EXPECT_EQ(exec.Running(), 0U);
  // Covers both ways a task is lost: four refused at the call, and one accepted earlier but
  // dropped when its turn came after the close.
  EXPECT_EQ(ran, 0);
}

TEST(ExecutorTest, CloseFromInsideATaskDoesNotWaitForIt) {
  Executor exec;
  std::promise<std::chrono::steady_clock::duration> took;
  ASSERT_TRUE(exec.Spawn("shut-down", [&] {
    const auto start = std::chrono::steady_clock::now();
    // The calling task is the only one running, and Close leaves it out of its count: 1 running is
    // not more than 1, so nothing is left to wait for.
    exec.Close(10s);
    took.set_value(std::chrono::steady_clock::now() - start);
  }));
  EXPECT_LT(took.get_future().get(), 5s);
}

TEST(ExecutorTest, AThrowingTaskIsLoggedAndTheGroupGoesOn) {
  CapturedLog log;
  Executor exec;
  ASSERT_TRUE(exec.Post("thrower", [] { throw std::runtime_error("boom"); }));
  std::atomic<bool> next{false};
  ASSERT_TRUE(exec.Post("next", [&] { next = true; }));
  EXPECT_TRUE(pendrel::test::Eventually([&] { return next.load(); }));
  // Polled, since another pool thread may run the next task before the failure has been logged.
  EXPECT_TRUE(pendrel::test::Eventually([&] {
    return log.Text().find("[executor] task thrower failed: boom") != std::string::npos;
  }));
}

}  // namespace
}  // namespace common
