/*
 * Runs SerialQueues on real threads and checks the order within a key, the independence of keys, a
 * failing spawn and tasks that outlive the queue object. Threads supplies the spawn function and
 * collects the runners. Tasks write to locals of the test by reference, so each test joins the
 * runners before it reads the final results.
 */
#include "common/serial_queues.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

using namespace std::chrono_literals;

// Starts every runner on a thread of its own, as the window shell and the bridge do, and
// joins them all at the end.
class Threads {
 public:
  ~Threads() { JoinAll(); }
  SerialQueues::Spawn Spawner() {
    // The function holds a pointer to this object, which must therefore outlive every call of it.
    return [this](SerialQueues::Task run) {
      std::lock_guard lock(mu_);
      threads_.emplace_back(std::move(run));
    };
  }
  void JoinAll() {
    // Joins outside the lock, because a task still running may post and so need mu_ to add a
    // thread. The next round picks up such threads, and an empty batch ends the loop.
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(threads_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.join();
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

TEST(SerialQueuesTest, TasksOfOneKeyRunInPostOrderOneAtATime) {
  Threads threads;
  SerialQueues queues(threads.Spawner());
  constexpr int kTasks = 2000;
  std::mutex mu;
  std::vector<int> seen_a, seen_b;
  std::atomic<int> running_a{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < kTasks; ++i) {
    queues.Post("a", [&, i] {
      // fetch_add returns the count before the addition, so anything but 0 means another task of
      // "a" has not finished.
      if (running_a.fetch_add(1) != 0) overlapped = true;
      if (i % 7 == 0) std::this_thread::yield();  // invites a reordering, if there is one
      {
        std::lock_guard lock(mu);
        seen_a.push_back(i);
      }
      running_a.fetch_sub(1);
    });
    queues.Post("b", [&, i] {
      std::lock_guard lock(mu);
      seen_b.push_back(i);
    });
  }
  // Explicit, because threads was declared first and its destructor would join only after the
  // locals used by the tasks are gone.
  threads.JoinAll();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen_a.size(), static_cast<std::size_t>(kTasks));
  ASSERT_EQ(seen_b.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_EQ(seen_a[i], i);
    ASSERT_EQ(seen_b[i], i);
  }
  EXPECT_EQ(queues.ActiveKeys(), 0u);
}

TEST(SerialQueuesTest, ABlockedKeyDoesNotHoldUpAnother) {
  Threads threads;
  SerialQueues queues(threads.Spawner());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> b_ran;
  queues.Post("a", [released] { released.wait(); });
  std::atomic<bool> a_second_ran{false};
  queues.Post("a", [&] { a_second_ran = true; });
  queues.Post("b", [&] { b_ran.set_value(); });
  // The limit turns a hang into a failure. EXPECT lets the test go on to release the blocked task,
  // without which the join would not end.
  EXPECT_EQ(b_ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(a_second_ran);  // still behind the blocked one
  release.set_value();
  threads.JoinAll();
  EXPECT_TRUE(a_second_ran);
}

TEST(SerialQueuesTest, ARunnerThatCannotStartDropsOnlyItsTask) {
  Threads threads;
  bool fail = true;
  auto spawn = threads.Spawner();
  SerialQueues queues([&](SerialQueues::Task run) {
    if (fail) throw std::runtime_error("no thread");
    spawn(std::move(run));
  });
  std::atomic<int> ran{0};
  EXPECT_THROW(queues.Post("a", [&] { ++ran; }), std::runtime_error);
  // A queue left behind would look as if it had a live runner, so the next Post would start none
  // and its task would not run.
  EXPECT_EQ(queues.ActiveKeys(), 0u);
  fail = false;
  queues.Post("a", [&] { ++ran; });
  threads.JoinAll();
  EXPECT_EQ(ran, 1);
}

TEST(SerialQueuesTest, QueuedTasksStillRunAfterTheObjectIsGone) {
  Threads threads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  {
    SerialQueues queues(threads.Spawner());
    // The runner cannot pass this wait before the scope ends, so the second task is still queued
    // when the object is destroyed.
    queues.Post("a", [released, &ran] { released.wait(); ++ran; });
    queues.Post("a", [&ran] { ++ran; });
  }
  release.set_value();
  threads.JoinAll();
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace common
