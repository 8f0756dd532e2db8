#pragma once
// WakeBatch: a thread that handles a batch of input (one read of an agent's output, a few
// hundred lines) holds back the wake-ups it would give another thread for every item, and
// gives each one once, when the batch is released. A network thread then writes the
// batch's frames in one run instead of being woken (and preempting the reader) per frame.
//
//   common::WakeBatch batch;         // open on this thread
//   for (line : chunk) Handle(line); // queues frames; the pump's start is held
//   batch.Release();                 // the held wake-ups run now (also at destruction)
//
// Only the wake-up is held, never the work: what is queued is queued in order at once,
// and any other thread's wake-up still takes it along. One batch per thread at a time;
// a batch opened while another is open joins it. Not for a thread that waits on others
// while the batch is open.

#include <functional>
#include <utility>
#include <vector>

namespace common {

class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // Runs the wake-ups held so far; the batch stays open for more.
  void Release();

  // With a batch open on this thread: holds the wake-up make() returns until the batch is
  // released, once per key (a key already held keeps its first wake-up, make is not
  // called), and returns true. Without one (or while the held wake-ups run): false, and
  // the caller wakes the other thread itself.
  template <class Make>
  static bool Hold(const void* key, Make&& make) {
    WakeBatch* open = current_;
    if (open == nullptr) return false;
    for (const auto& [held, wake] : open->held_) {
      if (held == key) return true;
    }
    open->held_.emplace_back(key, std::forward<Make>(make)());
    return true;
  }

 private:
  bool owner_ = false;  // false for a batch that joined the one already open
  std::vector<std::pair<const void*, std::function<void()>>> held_;
  static thread_local WakeBatch* current_;
};

}  // namespace common
