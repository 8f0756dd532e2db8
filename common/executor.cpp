#include "common/executor.h"

#include <condition_variable>
#include <exception>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/error.h"
#include "common/log.h"
#include "common/serial_queues.h"

namespace common {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTag = "executor";

// The task of the current thread, so Close from inside a task does not wait for it.
thread_local std::uint64_t tls_task = 0;
thread_local const Executor::State* tls_state = nullptr;

}  // namespace

struct Executor::State : std::enable_shared_from_this<Executor::State> {
  explicit State(std::size_t pool_threads) : pool(pool_threads) {}

  struct Owned {
    std::thread thread;
    bool done = false;  // guarded by mu; the thread's task has ended
  };

  asio::thread_pool pool;
  asio::io_context timer_ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> timer_work{
      timer_ctx.get_executor()};
  std::thread timer_thread;  // runs timer_ctx; joined by the destructor

  mutable std::mutex mu;
  std::condition_variable cv;                          // running, timers or owned changed
  bool closed = false;                                 // guarded by mu
  std::uint64_t next_id = 1;                           // guarded by mu
  std::map<std::uint64_t, std::string> running;        // guarded by mu
  std::size_t timers = 0;                              // guarded by mu; armed timers
  std::map<std::uint64_t, asio::steady_timer*> armed;  // touched on the timer thread only
  std::list<Owned> owned;                              // guarded by mu
  std::shared_ptr<State> abandoned;  // set by a destructor that left stuck tasks behind
  // Each busy key is drained on a thread of the group; spawning throws once closed.
  SerialQueues ordered{[this](SerialQueues::Task run) {
    if (!SpawnThread("serial", std::move(run), false)) throw Error("closed");
  }};

  // A fresh id, or 0 when closed.
  std::uint64_t NewId() {
    std::lock_guard lock(mu);
    return closed ? 0 : next_id++;
  }
  // Marks id running; false when the group closed before the task began.
  bool Begin(std::uint64_t id, std::string_view name) {
    std::lock_guard lock(mu);
    if (closed) return false;
    running.emplace(id, std::string(name));
    return true;
  }
  void End(std::uint64_t id) {
    {
      std::lock_guard lock(mu);
      running.erase(id);
    }
    cv.notify_all();
  }
  void Execute(std::uint64_t id, std::string_view name, const Task& task) {
    const std::uint64_t outer = std::exchange(tls_task, id);
    const State* outer_state = std::exchange(tls_state, this);
    try {
      task();
    } catch (const std::exception& e) {
      Log(kTag, "task {} failed: {}", name, e.what());
    }
    tls_task = outer;
    tls_state = outer_state;
    End(id);
  }
  void RunIfOpen(std::uint64_t id, const std::string& name, const Task& task) {
    if (Begin(id, name)) Execute(id, name, task);
  }
  void ReapOwned();
  // as_task false: a runner of Serial, whose tasks count each on their own.
  bool SpawnThread(std::string_view name, Task task, bool as_task = true);
  bool Schedule(std::string_view name, std::chrono::milliseconds delay, Task task, bool own_thread);
  void Arm(std::uint64_t id, std::string name, std::chrono::milliseconds delay, Task task,
           bool own_thread);
  void Disarm(std::uint64_t id);
  void CancelTimers();
};

void Executor::State::ReapOwned() {
  std::list<Owned> finished;
  {
    std::lock_guard lock(mu);
    for (auto it = owned.begin(); it != owned.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), owned, it);
      it = next;
    }
  }
  for (Owned& o : finished) o.thread.join();
}

// On the timer thread.
void Executor::State::Arm(std::uint64_t id, std::string name, std::chrono::milliseconds delay,
                          Task task, bool own_thread) {
  {
    std::lock_guard lock(mu);
    if (closed) {
      --timers;
      cv.notify_all();
      return;
    }
  }
  auto timer = std::make_shared<asio::steady_timer>(timer_ctx, delay);
  armed[id] = timer.get();
  timer->async_wait([self = shared_from_this(), timer, id, name = std::move(name),
                     task = std::move(task),
                     own_thread](const boost::system::error_code& ec) mutable {
    self->Disarm(id);
    if (ec) return;  // cancelled by Close
    if (own_thread) {
      try {
        self->SpawnThread(name, std::move(task));  // refused, and dropped, once closed
      } catch (const std::exception& e) {
        Log(kTag, "task {} not started: {}", name, e.what());
      }
      return;
    }
    asio::post(self->pool, [self, id, name = std::move(name), task = std::move(task)] {
      self->RunIfOpen(id, name, task);
    });
  });
}

// On the timer thread.
void Executor::State::Disarm(std::uint64_t id) {
  armed.erase(id);
  {
    std::lock_guard lock(mu);
    --timers;
  }
  cv.notify_all();
}

// On the timer thread.
void Executor::State::CancelTimers() {
  for (auto& [id, timer] : armed) timer->cancel();
}

Executor::Executor(std::size_t pool_threads)
    : state_(std::make_shared<State>(pool_threads == 0 ? 1 : pool_threads)) {
  state_->timer_thread = std::thread([state = state_.get()] { state->timer_ctx.run(); });
}

Executor::~Executor() {
  Close(kDefaultDrain);
  if (Running() > 0) {
    // A task stuck past the bound (logged by Close) must not hang the program's exit: the
    // group's state stays, never freed, for the threads still using it.
    state_->ReapOwned();
    state_->abandoned = state_;
    return;
  }
  state_->pool.join();
  asio::post(state_->timer_ctx, [state = state_.get()] { state->timer_work.reset(); });
  state_->timer_thread.join();
  std::list<State::Owned> left;
  {
    std::lock_guard lock(state_->mu);
    left.swap(state_->owned);
  }
  for (State::Owned& o : left) o.thread.join();
}

bool Executor::Post(std::string_view name, Task task) {
  const std::uint64_t id = state_->NewId();
  if (id == 0) return false;
  asio::post(state_->pool, [state = state_, id, name = std::string(name), task = std::move(task)] {
    state->RunIfOpen(id, name, task);
  });
  return true;
}

bool Executor::State::SpawnThread(std::string_view name, Task task, bool as_task) {
  ReapOwned();
  std::lock_guard lock(mu);
  if (closed) return false;
  const std::uint64_t id = next_id++;
  Owned& slot = owned.emplace_back();
  // Started under the lock, so the thread finds its slot in place when it ends.
  try {
    slot.thread = std::thread([self = shared_from_this(), id, name = std::string(name),
                               task = std::move(task), as_task, &slot] {
      if (as_task) {
        self->RunIfOpen(id, name, task);
      } else {
        task();
      }
      {
        std::lock_guard lock(self->mu);
        slot.done = true;
      }
      self->cv.notify_all();
    });
  } catch (...) {
    owned.pop_back();
    throw;
  }
  return true;
}

bool Executor::State::Schedule(std::string_view name, std::chrono::milliseconds delay, Task task,
                               bool own_thread) {
  std::uint64_t id;
  {
    std::lock_guard lock(mu);
    if (closed) return false;
    ++timers;
    id = next_id++;
  }
  // Armed on the timer thread, so every use of a timer object stays on that one thread.
  asio::post(timer_ctx, [self = shared_from_this(), id, name = std::string(name), delay,
                         task = std::move(task), own_thread]() mutable {
    self->Arm(id, std::move(name), delay, std::move(task), own_thread);
  });
  return true;
}

bool Executor::Spawn(std::string_view name, Task task) {
  return state_->SpawnThread(name, std::move(task));
}

bool Executor::After(std::string_view name, std::chrono::milliseconds delay, Task task) {
  return state_->Schedule(name, delay, std::move(task), false);
}

bool Executor::SpawnAfter(std::string_view name, std::chrono::milliseconds delay, Task task) {
  return state_->Schedule(name, delay, std::move(task), true);
}

bool Executor::Serial(const std::string& key, std::string_view name, Task task) {
  const std::uint64_t id = state_->NewId();
  if (id == 0) return false;
  try {
    state_->ordered.Post(key, [state = state_.get(), id, name = std::string(name),
                               task = std::move(task)] { state->RunIfOpen(id, name, task); });
  } catch (const Error&) {
    return false;  // closed meanwhile
  }
  return true;
}

bool Executor::Wait(std::string_view name, std::chrono::milliseconds delay) {
  // The promise goes unfulfilled when the close drops the timer or its task.
  auto passed = std::make_shared<std::promise<void>>();
  std::future<void> done = passed->get_future();
  if (!After(name, delay, [passed] { passed->set_value(); })) return false;
  try {
    done.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

void Executor::Close(std::chrono::milliseconds bound) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
  }
  asio::post(state_->timer_ctx, [state = state_] { state->CancelTimers(); });
  const std::uint64_t self = tls_state == state_.get() ? tls_task : 0;
  std::unique_lock lock(state_->mu);
  const auto others_running = [&] {
    return state_->running.size() > (state_->running.count(self) ? 1U : 0U);
  };
  const bool drained =
      state_->cv.wait_for(lock, bound, [&] { return !others_running() && state_->timers == 0; });
  if (drained) return;
  for (const auto& [id, name] : state_->running) {
    if (id != self) Log(kTag, "task {} still running after the shut-down wait", name);
  }
}

bool Executor::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

std::size_t Executor::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running.size();
}

std::size_t Executor::PendingTimers() const {
  std::lock_guard lock(state_->mu);
  return state_->timers;
}

}  // namespace common
