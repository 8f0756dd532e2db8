#include "common/wake_batch.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace common {
namespace {

// A queue whose pump is started as a bridge client's is: held while a batch is open.
struct Queue {
  std::string pumped;  // what each wake-up found queued, "|" between wake-ups
  std::string queued;
  int wakes = 0;

  void Push(const std::string& item) {
    queued += item;
    if (WakeBatch::Hold(this, [this] { return [this] { Pump(); }; })) return;
    Pump();
  }
  void Pump() {
    ++wakes;
    pumped += (pumped.empty() ? "" : "|") + queued;
    queued.clear();
  }
};

TEST(WakeBatchTest, WithoutBatchEveryPushWakes) {
  Queue q;
  q.Push("a");
  q.Push("b");
  EXPECT_EQ(q.pumped, "a|b");
  EXPECT_EQ(q.wakes, 2);
}

TEST(WakeBatchTest, BatchWakesEachKeyOnceAtRelease) {
  Queue q1, q2;
  {
    WakeBatch batch;
    q1.Push("a");
    q2.Push("x");
    q1.Push("b");
    EXPECT_EQ(q1.wakes + q2.wakes, 0);
    batch.Release();
    EXPECT_EQ(q1.pumped, "ab");
    EXPECT_EQ(q2.pumped, "x");
    // Still open after a release: the next items are held again.
    q1.Push("c");
    EXPECT_EQ(q1.wakes, 1);
  }
  // The end of the batch releases what it still held.
  EXPECT_EQ(q1.pumped, "ab|c");
  EXPECT_EQ(q1.wakes, 2);
  EXPECT_EQ(q2.wakes, 1);
}

TEST(WakeBatchTest, InnerBatchJoinsOuterOne) {
  Queue q;
  {
    WakeBatch outer;
    {
      WakeBatch inner;
      q.Push("a");
      inner.Release();  // not the owner: holds on
    }
    EXPECT_EQ(q.wakes, 0);
    q.Push("b");
  }
  EXPECT_EQ(q.pumped, "ab");
}

TEST(WakeBatchTest, WakeThatQueuesAgainWakesAtOnce) {
  Queue q;
  int rewakes = 0;
  auto again = [&] {
    if (WakeBatch::Hold(&rewakes, [&] { return [&] { ++rewakes; }; })) return;
    ++rewakes;
  };
  {
    WakeBatch batch;
    WakeBatch::Hold(&q, [&] { return [&] { again(); }; });
    batch.Release();
    EXPECT_EQ(rewakes, 1);  // ran during the release, not held into the emptied list
  }
  EXPECT_EQ(rewakes, 1);
}

TEST(WakeBatchTest, BatchHoldsOnlyItsOwnThread) {
  Queue q;
  WakeBatch batch;
  std::thread([&] { q.Push("t"); }).join();
  EXPECT_EQ(q.pumped, "t");
}

}  // namespace
}  // namespace common
