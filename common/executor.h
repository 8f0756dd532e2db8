#pragma once
// Executor: the one task group of a program. It runs named background tasks, delayed
// tasks and tasks that keep their order per key, and at shut-down closes and drains:
// pending timers are cancelled, new tasks are refused, tasks not yet begun are dropped,
// and running ones are waited for up to a bound; each task still running then is logged
// by name.
//
//   common::Executor exec;
//   exec.Post("outcome notice", [conv] { conv->Notify(); });
//   exec.After("delayed enter", 150ms, [s] { s->WriteEnter(); });
//   exec.Serial(topic_id, "input", [=] { app->SendInput(topic_id, text); });
//   exec.Spawn("prompt", [client] { client->RunPrompt(); });
//   exec.Close(3s);
//
// Where tasks run. Short tasks (Post, After) share a boost::asio::thread_pool. Tasks that
// block for as long as a peer takes (a prompt waiting for its agent, a read loop, a stop
// that waits out a grace period) go to Spawn: each gets a thread of its own, owned by the
// group and joined by it, so a dozen busy agents never starve the pool. Serial is a strand
// per key drained on such a thread while the key has tasks, because ordered calls (a
// topic's input) may wait on a console that reads nothing. Timers run on a thread of
// their own and only post their task when due, so a busy pool cannot make them late nor
// a slow task block them.
//
// Threads: every member may be called from any thread, also from inside a task. A task
// that throws is logged, and the group goes on. Lifetime: the owner destroys the executor
// last, after everything it was handed to, and never from one of its tasks; the
// destructor closes (if Close did not run) and joins every thread of the group, so no
// task outlives it. Only when a task is stuck past the bound does the destructor leave
// the group's threads to it, so the program can still end. Tasks hold shared_ptr (or
// weak_ptr) to what they use.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace common {

class Executor {
 public:
  using Task = std::function<void()>;

  // Enough for the short tasks of a desktop hub; blocking work goes to Spawn.
  static constexpr std::size_t kPoolThreads = 4;
  // The drain of a destructor whose owner never called Close.
  static constexpr std::chrono::milliseconds kDefaultDrain{5000};

  explicit Executor(std::size_t pool_threads = kPoolThreads);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Each returns false, and drops the task, once the group is closed.
  // A short task on the pool.
  [[nodiscard]] bool Post(std::string_view name, Task task);
  // A task on a thread of its own, for work that blocks. Spawn and Serial throw
  // std::system_error when no thread can be started (SpawnAfter logs it).
  [[nodiscard]] bool Spawn(std::string_view name, Task task);
  // A short task on the pool once delay has passed; Close cancels it while it waits.
  [[nodiscard]] bool After(std::string_view name, std::chrono::milliseconds delay, Task task);
  // Spawn once delay has passed; Close cancels it while it waits.
  [[nodiscard]] bool SpawnAfter(std::string_view name, std::chrono::milliseconds delay, Task task);
  // A task run after every task posted before it under key has ended; keys run
  // independently of each other, and an idle key holds no thread.
  [[nodiscard]] bool Serial(const std::string& key, std::string_view name, Task task);

  // Blocks the caller for delay on the group's timer: true once it passed, false at once
  // when the group closes meanwhile (or is closed).
  [[nodiscard]] bool Wait(std::string_view name, std::chrono::milliseconds delay);

  // Closes the group and waits up to bound for its running tasks and the cancel of its
  // timers; logs each task still running after that. Idempotent; from inside a task it
  // does not wait for that task.
  void Close(std::chrono::milliseconds bound);
  bool Closed() const;
  // Tasks running now (not those waiting for their turn or their time).
  std::size_t Running() const;
  // Timers armed and not yet fired or cancelled.
  std::size_t PendingTimers() const;

  struct State;  // shared with the tasks; defined in executor.cpp

 private:
  std::shared_ptr<State> state_;
};

}  // namespace common
