#pragma once
// Runs tasks in order per key: a task runs only after every task posted before it under
// the same key has finished, while tasks of other keys run independently. Used where one
// topic's calls (typed input, size changes) must reach it in the order they arrived, from
// callers that would otherwise run each call on a thread of its own.
//
//   common::SerialQueues queues([](std::function<void()> run) { StartThread(run); });
//   queues.Post(topic_id, [=] { app.SendInput(topic_id, text); });
//
// The spawn function starts one runner on a thread of the caller's choosing; a runner
// drains its key's queue and ends when the queue is empty, so an idle key holds no thread.
// Post is thread-safe and never blocks on a running task. A task that throws is the
// caller's fault: tasks catch their own errors. Runners keep the shared state alive, so
// the object may be destroyed while tasks are still queued; they still run.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace common {

class SerialQueues {
 public:
  using Task = std::function<void()>;
  using Spawn = std::function<void(Task runner)>;

  explicit SerialQueues(Spawn spawn);
  SerialQueues(const SerialQueues&) = delete;
  SerialQueues& operator=(const SerialQueues&) = delete;

  // Queues task behind the tasks already posted under key. When spawn throws (no thread
  // could be started), the task is dropped and the error reaches the caller.
  void Post(const std::string& key, Task task);

  // The keys with queued or running tasks (for tests and diagnostics).
  std::size_t ActiveKeys() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, std::deque<Task>> queues;  // guarded by mu; present while a runner lives
  };
  static void Drain(const std::shared_ptr<State>& state, const std::string& key);

  Spawn spawn_;
  std::shared_ptr<State> state_;
};

}  // namespace common
