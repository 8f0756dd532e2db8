#include "pendrel/session/manager.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <semaphore>
#include <span>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "common/error.h"
#include "common/executor.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/oneshot.h"
#include "common/utf8.h"
#include "pendrel/chatlog/logger.h"
#include "pendrel/session/analysis.h"
#include "pendrel/session/claude_session.h"
#include "pendrel/session/debuglog.h"
#include "pendrel/session/history.h"
#include "pendrel/session/json_session.h"
#include "pendrel/session/missing_command.h"
#include "pendrel/session/pty.h"

namespace pendrel::session {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kLoggedOutputBytes = 200;
// 512 chunks of 4 KiB (2 MiB, as much as the history keeps): room for what a busy stream
// prints while the analysis writes out a full transcript entry (a megabyte cleaned and
// appended, several milliseconds), so that the reads need not wait for it.
constexpr std::size_t kAnalysisQueueChunks = 512;
// The analysis takes chunks 32 at a time (128 KiB, about what a busy stream prints in a
// millisecond) and a partial batch after at most 1 ms, so state and status lag output by
// no more than that, and a busy reader seldom has to wake it.
constexpr std::size_t kAnalysisBatchChunks = 32;
constexpr std::chrono::milliseconds kAnalysisBatchWait{1};
constexpr std::chrono::seconds kShutdownWait{6};
constexpr char kInterrupt[] = "\x03";
constexpr std::string_view kEndOfStream = "EOF";

// Chunks from a read loop to its analysis task. Bounded, so a tool that prints faster
// than its output is analysed is slowed down instead of growing memory. The analysis takes
// what is queued in batches and the reader wakes it only when it sleeps for good or a
// batch is full: a wake-up per chunk would cost the reader more than the chunk's read.
// The buffers of analysed chunks come back to the reader for its next reads, so a busy
// stream allocates nothing per chunk and no buffer is freed on another thread.
class ChunkQueue {
 public:
  // Queues chunk; returns a spare buffer for the next read (empty, with its capacity, or
  // a new one).
  std::string Push(std::string chunk) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return chunks_.size() < kAnalysisQueueChunks; });
    chunks_.push_back(std::move(chunk));
    std::string spare;
    if (!spares_.empty()) {
      spare = std::move(spares_.back());
      spares_.pop_back();
    }
    const bool wake = std::exchange(sleeping_, false) || chunks_.size() == kAnalysisBatchChunks;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    return spare;
  }
  // No more chunks; Pop drains what is queued, then returns nothing.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
  }
  // Replaces batch (the chunks of the last call, analysed) with everything queued, in
  // order, waiting for it; empty once closed and drained.
  void PopAll(std::vector<std::string>& batch) {
    std::unique_lock lock(mu_);
    for (std::string& used : batch) {
      if (spares_.size() >= kSpareChunks) break;
      used.clear();
      spares_.push_back(std::move(used));
    }
    batch.clear();
    // A batch still filling gets a moment to fill before it is taken.
    if (!chunks_.empty() && chunks_.size() < kAnalysisBatchChunks && !closed_) {
      not_empty_.wait_for(lock, kAnalysisBatchWait,
                          [&] { return chunks_.size() >= kAnalysisBatchChunks || closed_; });
    }
    while (chunks_.empty() && !closed_) {
      sleeping_ = true;
      not_empty_.wait(lock);
    }
    sleeping_ = false;
    batch.swap(chunks_);
    lock.unlock();
    not_full_.notify_one();
  }

 private:
  // As many as the queue holds (about 2 MiB): every buffer that a flush's backlog needed
  // comes back for the next backlog instead of being freed and allocated again.
  static constexpr std::size_t kSpareChunks = kAnalysisQueueChunks;

  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<std::string> chunks_;  // guarded by mu_
  std::vector<std::string> spares_;  // guarded by mu_; emptied buffers
  bool sleeping_ = false;            // guarded by mu_: the analysis waits for a first chunk
  bool closed_ = false;              // guarded by mu_
};

// The output as written to INVALID_SID and RESUME_SID.
std::string LoggedOutput(std::string_view plain) {
  if (plain.size() <= kLoggedOutputBytes) return std::string(plain);
  return std::string(plain.substr(0, kLoggedOutputBytes)) + "...";
}

std::string JoinCmdLine(const CmdLine& cmd) {
  std::string out;
  for (const std::string& arg : cmd) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// The last argument following "--resume" or "-s".
std::string PrefilledSessionID(const std::vector<std::string>& extra_args) {
  std::string id;
  for (std::size_t i = 0; i + 1 < extra_args.size(); ++i) {
    if (extra_args[i] == "--resume" || extra_args[i] == "-s") id = extra_args[i + 1];
  }
  return id;
}

}  // namespace

struct Session {
  Session(std::string topic, std::string dir, std::string tool, std::unique_ptr<PTY> console,
          std::shared_ptr<chatlog::Logger> logger, std::shared_ptr<DebugLog> debug,
          std::string prefilled_id)
      : topic_id(std::move(topic)),
        work_dir(std::move(dir)),
        tool_name(std::move(tool)),
        started_at(common::Now()),
        pty(std::move(console)),
        chat_log(std::move(logger)),
        debug_log(std::move(debug)),
        session_id(std::move(prefilled_id)) {}

  const std::string topic_id;
  const std::string work_dir;
  const std::string tool_name;
  const common::TimePoint started_at;
  const std::unique_ptr<PTY> pty;
  const std::shared_ptr<chatlog::Logger> chat_log;  // may be null
  const std::shared_ptr<DebugLog> debug_log;        // may be null
  std::unique_ptr<History> history;                 // set by Start before any task runs
  common::OneShot done;                             // the read loop has ended
  // Held across one write, or from a text to its delayed enter, so inputs never
  // interleave; a semaphore because the enter's thread gives it back.
  std::binary_semaphore write_gate{1};

  std::mutex mu;
  std::condition_variable timer_cv;                // wakes the idle timer task; used with mu
  bool closed = false;                             // guarded by mu
  std::string session_id;                          // guarded by mu
  bool invalid_session = false;                    // guarded by mu
  std::uint16_t pty_cols = kDefaultPtyCols;        // guarded by mu
  std::uint16_t pty_rows = kDefaultPtyRows;        // guarded by mu
  std::optional<SteadyClock::time_point> idle_at;  // guarded by mu; the armed idle timer
  bool has_error = false;                          // guarded by mu
  std::optional<SessionState> last_state;          // guarded by mu; none reported yet
  std::string last_status_line;                    // guarded by mu

  const DebugLog* Log() const { return debug_log.get(); }
  bool IsClosed() {
    std::lock_guard lock(mu);
    return closed;
  }
  // Marks the session closed and drops its idle timer; returns whether it already was.
  bool MarkClosed() {
    bool was_closed;
    {
      std::lock_guard lock(mu);
      was_closed = std::exchange(closed, true);
      idle_at.reset();
    }
    timer_cv.notify_all();
    return was_closed;
  }
  void SaveHistory() {
    history->CancelPendingSave();
    history->Save();
  }
};

struct Manager::Core : std::enable_shared_from_this<Manager::Core> {
  template <typename Fn>
  using Callback = std::shared_ptr<const Fn>;

  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<Session>> sessions;  // guarded by mu
  Callback<OutputCallback> on_output;                        // guarded by mu
  Callback<SessionIDCallback> on_session_id;                 // guarded by mu
  Callback<StateCallback> on_state;                          // guarded by mu
  Callback<SessionRestartCallback> on_session_restart;       // guarded by mu
  std::map<std::string, std::shared_ptr<JSONSession>> json_sessions;  // guarded by mu

  std::mutex idle_mu;  // taken alone
  // guarded by idle_mu
  std::map<std::string, std::list<std::shared_ptr<common::OneShot>>> idle_waiters;

  HistoryDir hist_dir;

  common::Executor& exec;

  explicit Core(common::Executor& executor) : exec(executor) {}

  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  int tasks = 0;  // guarded by tasks_mu; background tasks accepted and not yet ended

  // Counts one task from its acceptance until its closure is gone: run, or dropped by
  // the executor's close.
  struct TaskCount {
    std::shared_ptr<Core> core;
    explicit TaskCount(std::shared_ptr<Core> c) : core(std::move(c)) {
      std::lock_guard lock(core->tasks_mu);
      ++core->tasks;
    }
    ~TaskCount() {
      {
        std::lock_guard lock(core->tasks_mu);
        --core->tasks;
      }
      core->tasks_cv.notify_all();
    }
  };

  // Runs fn on a thread of the executor; the task shares ownership of the core.
  template <typename Fn>
  void Spawn(std::string_view name, Fn fn) {
    auto count = std::make_shared<TaskCount>(shared_from_this());
    if (!exec.Spawn(name, [count, fn = std::move(fn)]() mutable { fn(); })) {
      common::Log("session", "{} not started: shutting down", name);
    }
  }
  // Runs fn on the executor's pool, for short work; the task shares ownership of the core.
  template <typename Fn>
  void Post(std::string_view name, Fn fn) {
    auto count = std::make_shared<TaskCount>(shared_from_this());
    if (!exec.Post(name, [count, fn = std::move(fn)]() mutable { fn(); })) {
      common::Log("session", "{} not started: shutting down", name);
    }
  }
  // Spawn once delay has passed.
  template <typename Fn>
  void SpawnAfter(std::string_view name, std::chrono::milliseconds delay, Fn fn) {
    auto count = std::make_shared<TaskCount>(shared_from_this());
    if (!exec.SpawnAfter(name, delay, [count, fn = std::move(fn)]() mutable { fn(); })) {
      common::Log("session", "{} not started: shutting down", name);
    }
  }
  void WaitForTasks(std::chrono::milliseconds timeout) {
    std::unique_lock lock(tasks_mu);
    tasks_cv.wait_for(lock, timeout, [&] { return tasks == 0; });
  }

  template <typename Fn>
  Callback<Fn> Get(Callback<Fn> Core::*field) const {
    std::shared_lock lock(mu);
    return this->*field;
  }
  std::shared_ptr<Session> Find(const std::string& topic_id) const {
    std::shared_lock lock(mu);
    auto it = sessions.find(topic_id);
    return it == sessions.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<Session>> All() const {
    std::shared_lock lock(mu);
    std::vector<std::shared_ptr<Session>> out;
    for (const auto& [topic, s] : sessions) out.push_back(s);
    return out;
  }

  void Output(const std::string& topic_id, const std::string& text) const {
    if (auto cb = Get(&Core::on_output)) (*cb)(topic_id, text);
  }
  void ReportSessionID(const std::string& topic_id, const std::string& id) const {
    if (auto cb = Get(&Core::on_session_id)) (*cb)(topic_id, id);
  }
  std::shared_ptr<JSONSession> FindJSON(const std::string& topic_id) const {
    std::shared_lock lock(mu);
    auto it = json_sessions.find(topic_id);
    return it == json_sessions.end() ? nullptr : it->second;
  }
  void NotifyIdle(const std::string& topic_id) {
    if (auto cb = Get(&Core::on_state)) (*cb)(topic_id, SessionState::kIdle, "");
    SignalIdleWaiters(topic_id);
  }

  // A new session over pty, entered under the topic and running; mu held by the caller.
  std::shared_ptr<Session> AddSessionLocked(const std::string& topic_id,
                                            const std::string& work_dir,
                                            const std::string& tool_name,
                                            std::unique_ptr<PTY> pty,
                                            std::shared_ptr<chatlog::Logger> logger,
                                            const std::string& logged_cmd,
                                            const std::vector<std::string>& extra_args);
  void ReadLoop(const std::shared_ptr<Session>& s);
  void AnalyseChunk(Session& s, const std::string& chunk, std::string& id_window);
  void TrackSessionID(Session& s, const std::string& chunk, const std::string& plain,
                      std::string& id_window);
  void EndReadLoop(const std::shared_ptr<Session>& s, bool eof, const std::string& err);
  void IdleTimerLoop(const std::shared_ptr<Session>& s);
  void SetSessionState(Session& s, SessionState state, const std::string& status);
  void SignalIdleWaiters(const std::string& topic_id);
  void SendInterruptAsync(const std::shared_ptr<Session>& s);
  void StartClaudePoll(const std::shared_ptr<Session>& s);
};

namespace {

// The detection of Claude Code's session files, over one session.
class ClaudeTarget final : public ClaudeSessionTarget {
 public:
  ClaudeTarget(std::shared_ptr<Manager::Core> core, std::shared_ptr<Session> s)
      : core_(std::move(core)), s_(std::move(s)) {}
  State ReadState() override {
    std::lock_guard lock(s_->mu);
    return {s_->session_id, s_->closed, s_->invalid_session};
  }
  std::string SetSessionIDIfEmpty(const std::string& id) override {
    std::lock_guard lock(s_->mu);
    if (!s_->session_id.empty()) return s_->session_id;
    s_->session_id = id;
    return "";
  }
  void ReportSessionID(const std::string& id) override { core_->ReportSessionID(s_->topic_id, id); }
  const DebugLog* Log() override { return s_->Log(); }

 private:
  std::shared_ptr<Manager::Core> core_;
  std::shared_ptr<Session> s_;
};

}  // namespace

void Manager::Core::ReadLoop(const std::shared_ptr<Session>& s) {
  // Chunks go to the output callback at once; the slower bookkeeping on them (transcript,
  // history, status, state, ids) runs beside the reads, in order, in a task of its own.
  ChunkQueue queue;
  std::jthread analysis([&] {
    std::string id_window;
    std::vector<std::string> batch;
    for (queue.PopAll(batch); !batch.empty(); queue.PopAll(batch)) {
      for (const std::string& chunk : batch) {
        try {
          AnalyseChunk(*s, chunk, id_window);
        } catch (const std::exception& e) {
          common::Log("session", "output of {} not analysed: {}", s->topic_id, e.what());
        }
      }
    }
  });
  // Each read lands in the chunk's own buffer behind the incomplete character carried
  // from the read before, and the chunk ends before its own incomplete character.
  std::string chunk;
  std::string carried;
  // Room for a read and the longest carry, so a buffer never grows when it comes back.
  const std::size_t chunk_capacity = kReadChunkBytes + 3;
  std::string err;
  bool eof = false;
  auto hand_on = [&](std::string& text) {
    if (text.empty()) return;
    Output(s->topic_id, text);
    text = queue.Push(std::move(text));
  };
  for (;;) {
    chunk.reserve(chunk_capacity);
    chunk.assign(carried);
    chunk.resize(carried.size() + kReadChunkBytes);
    std::size_t n = 0;
    try {
      n = s->pty->Read(std::span<char>(chunk).subspan(carried.size()));
    } catch (const std::exception& e) {
      err = e.what();
      break;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    chunk.resize(carried.size() + n);
    const std::size_t complete = common::CompletePrefixLength(chunk);
    carried.assign(chunk, complete);
    chunk.resize(complete);
    hand_on(chunk);
  }
  // A stream that ends inside a character still hands on its last bytes.
  hand_on(carried);
  queue.Close();
  analysis.join();
  EndReadLoop(s, eof, err);
}

void Manager::Core::AnalyseChunk(Session& s, const std::string& chunk, std::string& id_window) {
  if (s.chat_log) s.chat_log->OnAIOutput(chunk);
  s.history->Append(chunk);
  const std::string plain = StripEscapes(chunk);
  std::string status = StatusLineOfPlain(plain);
  bool error_line = HasErrorLine(plain);
  bool arm_timer;
  {
    std::lock_guard lock(s.mu);
    if (!status.empty()) s.last_status_line = std::move(status);
    if (error_line) s.has_error = true;
    // An armed timer notices a later deadline by itself when it wakes; only a disarmed
    // one needs waking, which keeps a busy stream free of wake-ups.
    arm_timer = !s.idle_at.has_value() && !s.closed;
    if (!s.closed) s.idle_at = SteadyClock::now() + kIdleDelay;
  }
  SetSessionState(s, SessionState::kRunning, "");
  if (arm_timer) s.timer_cv.notify_all();
  TrackSessionID(s, chunk, plain, id_window);
}

void Manager::Core::TrackSessionID(Session& s, const std::string& chunk, const std::string& plain,
                                   std::string& id_window) {
  std::string current;
  bool invalid;
  {
    std::lock_guard lock(s.mu);
    current = s.session_id;
    invalid = s.invalid_session;
  }
  if (invalid) return;
  if (IsInvalidSession(plain)) {
    LogTo(s.Log(), "INVALID_SID detected, currentSID={}, output={}", common::Quote(current),
          common::Quote(LoggedOutput(plain)));
    {
      std::lock_guard lock(s.mu);
      s.session_id.clear();
      s.invalid_session = true;
    }
    common::Log("session", "{}: 检测到无效 session ID，将在进程退出后自动重启（不带 --resume）",
                s.tool_name);
    ReportSessionID(s.topic_id, "");
    return;
  }
  if (!current.empty()) {
    std::string candidate = ResumeCandidate(plain);
    if (candidate.empty() || candidate == current) return;
    LogTo(s.Log(), "RESUME_SID update: {} -> {}, output={}", current, candidate,
          common::Quote(LoggedOutput(plain)));
    {
      std::lock_guard lock(s.mu);
      s.session_id = candidate;
    }
    common::Log("session", "session ID 更新: {} -> {}", current, candidate);
    ReportSessionID(s.topic_id, candidate);
    return;
  }
  id_window += chunk;
  if (id_window.size() > kSessionIdWindowBytes) {
    id_window.erase(0, id_window.size() - kSessionIdWindowBytes);
  }
  std::string id = extractSessionID(id_window);
  if (id.empty()) return;
  LogTo(s.Log(), "EXTRACT_SID sessionID={} (from output)", id);
  {
    std::lock_guard lock(s.mu);
    s.session_id = id;
  }
  id_window.clear();
  ReportSessionID(s.topic_id, id);
}

void Manager::Core::EndReadLoop(const std::shared_ptr<Session>& s, bool eof,
                                const std::string& err) {
  bool was_closed = s->MarkClosed();
  bool need_restart;
  std::string final_sid;
  {
    std::lock_guard lock(s->mu);
    need_restart = s->invalid_session;
    final_sid = s->session_id;
  }
  const std::string err_text = eof ? std::string(kEndOfStream) : err;
  if (was_closed) {
    LogTo(s->Log(), "READLOOP_EXIT manual_stop, finalSID={}, err={}", common::Quote(final_sid),
          err_text);
  } else {
    LogTo(s->Log(), "READLOOP_EXIT process_exit, finalSID={}, needRestart={}, err={}",
          common::Quote(final_sid), need_restart, err_text);
  }
  if (s->chat_log) s->chat_log->FlushAI();
  s->SaveHistory();
  if (!was_closed) {
    Output(s->topic_id, eof ? std::string("\r\n[进程已退出]\r\n")
                            : fmt::format("\r\n[会话已结束: {}]\r\n", err));
  }
  SetSessionState(*s, SessionState::kStopped, "");
  // The tool has been reaped; closing now also ends what it left running in its
  // process group and frees the terminal.
  try {
    s->pty->Close();
  } catch (const std::exception& e) {
    common::Log("session", "closing console of {} failed: {}", s->topic_id, e.what());
  }
  s->done.Fire();
  if (was_closed || !need_restart || !Get(&Core::on_session_restart)) return;
  SpawnAfter("session restart", kRestartDelay, [self = shared_from_this(), topic = s->topic_id] {
    if (auto cb = self->Get(&Core::on_session_restart)) (*cb)(topic);
  });
}

void Manager::Core::IdleTimerLoop(const std::shared_ptr<Session>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->closed) return;
    if (!s->idle_at) {
      s->timer_cv.wait(lock);
      continue;
    }
    if (SteadyClock::now() < *s->idle_at) {
      s->timer_cv.wait_until(lock, *s->idle_at);
      continue;
    }
    s->idle_at.reset();
    bool had_error = std::exchange(s->has_error, false);
    std::string status = s->last_status_line;
    lock.unlock();
    if (auto log = s->chat_log) Post("transcript flush", [log] { log->FlushAI(); });
    SetSessionState(*s, had_error ? SessionState::kError : SessionState::kIdle, status);
    lock.lock();
  }
}

void Manager::Core::SetSessionState(Session& s, SessionState state, const std::string& status) {
  const bool repeatable = state == SessionState::kIdle || state == SessionState::kError;
  {
    std::lock_guard lock(s.mu);
    // An idle timer that fired just before a stop reports nothing after it.
    if (repeatable && s.closed) return;
    if (!repeatable && state == s.last_state) return;
    s.last_state = state;
  }
  // A session that a new start of its topic has replaced no longer speaks for the topic.
  if (auto current = Find(s.topic_id); current && current.get() != &s) return;
  if (auto cb = Get(&Core::on_state)) (*cb)(s.topic_id, state, status);
  if (repeatable || state == SessionState::kStopped) SignalIdleWaiters(s.topic_id);
}

void Manager::Core::SignalIdleWaiters(const std::string& topic_id) {
  std::list<std::shared_ptr<common::OneShot>> waiters;
  {
    std::lock_guard lock(idle_mu);
    auto it = idle_waiters.find(topic_id);
    if (it == idle_waiters.end()) return;
    waiters = std::move(it->second);
    idle_waiters.erase(it);
  }
  for (const auto& w : waiters) w->Fire();
}

void Manager::Core::SendInterruptAsync(const std::shared_ptr<Session>& s) {
  // In a task of its own: a tool that reads no input can leave the write blocked until
  // the console is closed, and the stop must go on meanwhile.
  Spawn("interrupt", [s] {
    try {
      s->pty->Write(kInterrupt);
    } catch (const std::exception&) {
      // The console is gone; nothing is left to interrupt.
    }
  });
}

void Manager::Core::StartClaudePoll(const std::shared_ptr<Session>& s) {
  ClaudePollOptions options;
  options.sessions_dir = claudeSessionsDir();
  options.work_dir = s->work_dir;
  options.root_pid = static_cast<std::uint32_t>(s->pty->Pid());
  options.start_time =
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(s->started_at);
  Spawn("claude session poll",
        [target = std::make_shared<ClaudeTarget>(shared_from_this(), s), options] {
          pollClaudeSessionFile(*target, SystemClaudeProcessProbe(), options);
        });
}

void to_json(common::Json& j, const ProcessInfo& p) {
  j = common::Json{{"topicId", p.topicId},
                   {"workDir", p.workDir},
                   {"toolName", p.toolName},
                   {"startedAt", common::FormatRfc3339Nano(common::ToLocal(p.startedAt))}};
}

Manager::Manager(common::Executor& exec, OutputCallback on_output)
    : core_(std::make_shared<Core>(exec)) {
  core_->on_output = std::make_shared<const OutputCallback>(std::move(on_output));
}

Manager::~Manager() {
  {
    std::unique_lock lock(core_->mu);
    // Nothing reaches the owner once it is destroying the manager.
    core_->on_output.reset();
    core_->on_state.reset();
    core_->on_session_id.reset();
    core_->on_session_restart.reset();
  }
  StopAll();
  core_->WaitForTasks(kShutdownWait);
}

void Manager::SetStateCallback(StateCallback cb) {
  std::unique_lock lock(core_->mu);
  core_->on_state = std::make_shared<const StateCallback>(std::move(cb));
}

void Manager::SetSessionIDCallback(SessionIDCallback cb) {
  std::unique_lock lock(core_->mu);
  core_->on_session_id = std::make_shared<const SessionIDCallback>(std::move(cb));
}

void Manager::SetSessionRestartCallback(SessionRestartCallback cb) {
  std::unique_lock lock(core_->mu);
  core_->on_session_restart = std::make_shared<const SessionRestartCallback>(std::move(cb));
}

void Manager::SetHistoryDir(const std::string& dir) { core_->hist_dir.SetHistoryDir(dir); }

void Manager::Start(const std::string& topic_id, const std::string& work_dir,
                    const settings::CLITool& tool, const std::optional<EnvOverrides>& overrides,
                    std::shared_ptr<chatlog::Logger> logger,
                    const std::vector<std::string>& extra_args, bool watch_claude_sessions) {
  // Held across the whole start so that concurrent starts of one topic make one session.
  std::unique_lock lock(core_->mu);
  if (auto it = core_->sessions.find(topic_id);
      it != core_->sessions.end() && !it->second->IsClosed()) {
    return;
  }
  CmdLine cmd;
  try {
    cmd = buildCmdLine(tool, work_dir, extra_args, overrides);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("构建命令行失败", e);
  }
  std::unique_ptr<PTY> pty;
  try {
    pty = newPTY(cmd, kDefaultPtyCols, kDefaultPtyRows, work_dir, buildEnvList(overrides));
  } catch (const platform::CommandNotFound& e) {
    // The system's "No such file or directory" names neither the command nor the folders
    // searched, nor what to do.
    throw common::Error::Wrap(fmt::format("启动 {} 失败", tool.Name),
                              common::Error::Wrap(e.Context(), MissingCommandText(e)));
  } catch (const std::exception& e) {
    throw common::Error::Wrap(fmt::format("启动 {} 失败", tool.Name), e);
  }
  auto s = core_->AddSessionLocked(topic_id, work_dir, tool.Name, std::move(pty), std::move(logger),
                                   JoinCmdLine(cmd), extra_args);
  if (watch_claude_sessions) core_->StartClaudePoll(s);
}

void Manager::StartOnConsole(const std::string& topic_id, const std::string& work_dir,
                             const std::string& tool_name, std::unique_ptr<PTY> console,
                             const std::string& logged_cmd,
                             std::shared_ptr<chatlog::Logger> logger,
                             const std::vector<std::string>& extra_args) {
  {
    std::unique_lock lock(core_->mu);
    if (auto it = core_->sessions.find(topic_id);
        it == core_->sessions.end() || it->second->IsClosed()) {
      (void)core_->AddSessionLocked(topic_id, work_dir, tool_name, std::move(console),
                                    std::move(logger), logged_cmd, extra_args);
      return;
    }
  }
  // Another start of the topic won; its console stays and this one goes, unlocked, since
  // closing a remote console talks to its host.
  console->Close();
}

std::shared_ptr<Session> Manager::Core::AddSessionLocked(
    const std::string& topic_id, const std::string& work_dir, const std::string& tool_name,
    std::unique_ptr<PTY> pty, std::shared_ptr<chatlog::Logger> logger,
    const std::string& logged_cmd, const std::vector<std::string>& extra_args) {
  std::string prefilled = PrefilledSessionID(extra_args);
  auto s = std::make_shared<Session>(topic_id, work_dir, tool_name, std::move(pty),
                                     std::move(logger), NewDebugLog(work_dir), prefilled);
  LogTo(s->Log(), "START topic={} tool={} resumeID={} cmd={}", topic_id, tool_name,
        common::Quote(prefilled), logged_cmd);
  if (!prefilled.empty()) {
    LogTo(s->Log(), "PREFILL_SID sessionID={} (pre-filled from resume arg, skipping poll)",
          prefilled);
  }
  std::weak_ptr<DebugLog> debug = s->debug_log;
  s->history = std::make_unique<History>(topic_id, hist_dir.getHistDir(),
                                         [debug](const std::string& line) {
                                           if (auto log = debug.lock()) log->Write(line);
                                         });
  s->history->LoadAtStart();
  sessions[topic_id] = s;
  Spawn("session read loop", [core = this, s] { core->ReadLoop(s); });
  Spawn("session idle timer", [core = this, s] { core->IdleTimerLoop(s); });
  return s;
}

// The whole text to the console; the caller holds the session's write gate.
static void WriteAllTo(Session& s, std::string_view text) {
  while (!text.empty()) {
    std::size_t n = s.pty->Write(text);
    if (n == 0) throw common::Error("PTY 写入失败：Write 返回 0 字节");
    text.remove_prefix(std::min(n, text.size()));
  }
}

void Manager::WriteInput(const std::string& topic_id, const std::string& text) {
  std::shared_ptr<Session> s = core_->Find(topic_id);
  if (!s) throw common::Error(fmt::format("会话 {} 不存在或未启动", topic_id));
  if (s->IsClosed()) throw common::Error("会话已关闭");
  s->write_gate.acquire();
  struct Release {
    Session& s;
    ~Release() { s.write_gate.release(); }
  } release{*s};
  WriteAllTo(*s, text);
}

void Manager::WriteInputThenEnter(const std::string& topic_id, const std::string& text,
                                  const std::string& enter, std::chrono::milliseconds delay) {
  std::shared_ptr<Session> s = core_->Find(topic_id);
  if (!s) throw common::Error(fmt::format("会话 {} 不存在或未启动", topic_id));
  if (s->IsClosed()) throw common::Error("会话已关闭");
  s->write_gate.acquire();
  try {
    WriteAllTo(*s, text);
  } catch (...) {
    s->write_gate.release();
    throw;
  }
  // Gives the topic's input back when the last copy goes: after the enter, or when the
  // executor's close drops the pending key.
  struct PendingEnter {
    PendingEnter(std::shared_ptr<Session> session, std::string key)
        : s(std::move(session)), enter(std::move(key)) {}
    PendingEnter(const PendingEnter&) = delete;
    PendingEnter& operator=(const PendingEnter&) = delete;
    ~PendingEnter() { s->write_gate.release(); }
    std::shared_ptr<Session> s;
    std::string enter;
    void Send() {
      try {
        if (!s->IsClosed()) WriteAllTo(*s, enter);
      } catch (const std::exception&) {
        // The text went out; a session gone meanwhile only loses the enter key.
      }
    }
  };
  auto pending = std::make_shared<PendingEnter>(s, enter);
  // On a thread of its own: the write may block on a tool that reads nothing.
  const bool armed = core_->exec.SpawnAfter("delayed enter", delay, [pending] { pending->Send(); });
  if (!armed) pending->Send();  // shutting down: the enter goes at once rather than never
}

void Manager::WriteWarning(const std::string& topic_id, const std::string& text) {
  core_->Output(topic_id, "\r\n\x1b[1;33m⚠ " + text + "\x1b[0m\r\n");
}

void Manager::Stop(const std::string& topic_id) {
  if (IsJSONMode(topic_id)) StopJSON(topic_id);
  std::shared_ptr<Session> s = core_->Find(topic_id);
  if (!s || s->MarkClosed()) return;
  std::string noted_sid;
  {
    std::lock_guard lock(s->mu);
    noted_sid = s->session_id;
  }
  LogTo(s->Log(), "STOP_BEGIN manual stop requested, currentSID={}", common::Quote(noted_sid));
  core_->SendInterruptAsync(s);
  bool ended = s->done.WaitFor(kInterruptGap);
  if (!ended) {
    core_->SendInterruptAsync(s);
    ended = s->done.WaitFor(kStopWait);
  }
  std::string final_sid;
  {
    std::lock_guard lock(s->mu);
    final_sid = s->session_id;
  }
  LogTo(s->Log(), "STOP_END finalSID={}, timedOut={}, sidChanged={}", common::Quote(final_sid),
        !ended, final_sid != noted_sid);
  s->SaveHistory();
  std::string close_err;
  try {
    s->pty->Close();
  } catch (const std::exception& e) {
    close_err = e.what();
  }
  {
    // A Start during the wait may have put a new session in place; that one stays.
    std::unique_lock lock(core_->mu);
    auto it = core_->sessions.find(topic_id);
    if (it != core_->sessions.end() && it->second == s) core_->sessions.erase(it);
  }
  core_->SetSessionState(*s, SessionState::kStopped, "");
  if (!close_err.empty()) throw common::Error(close_err);
}

void Manager::StopAll() {
  std::map<std::string, std::shared_ptr<JSONSession>> json_runs;
  {
    std::unique_lock lock(core_->mu);
    json_runs.swap(core_->json_sessions);
  }
  for (auto& [topic, run] : json_runs) run->Stop();
  const auto first = core_->All();
  if (first.empty()) return;
  for (const auto& s : first) core_->SendInterruptAsync(s);
  // The gap before the second interrupt, cut short once every session has ended.
  const auto gap_end = SteadyClock::now() + kInterruptGap;
  for (const auto& s : first) s->done.WaitUntil(gap_end);
  for (const auto& s : core_->All()) core_->SendInterruptAsync(s);
  const auto deadline = SteadyClock::now() + kStopWait;
  for (const auto& s : core_->All()) {
    if (!s->done.WaitUntil(deadline)) break;
  }
  std::map<std::string, std::shared_ptr<Session>> taken;
  {
    std::unique_lock lock(core_->mu);
    taken.swap(core_->sessions);
  }
  // Consoles close side by side, so tools that ignore SIGTERM cost one grace period.
  std::vector<std::jthread> closers;
  for (auto& [topic, s] : taken) {
    s->MarkClosed();
    s->SaveHistory();
    closers.emplace_back([s] {
      try {
        s->pty->Close();
      } catch (const std::exception&) {
        // Shut-down reports nothing.
      }
    });
  }
}

void Manager::Resize(const std::string& topic_id, std::uint16_t cols, std::uint16_t rows) {
  std::shared_ptr<Session> s = core_->Find(topic_id);
  if (!s) return;
  s->pty->Resize(cols, rows);
  std::lock_guard lock(s->mu);
  s->pty_cols = cols;
  s->pty_rows = rows;
}

std::pair<std::uint16_t, std::uint16_t> Manager::GetTerminalSize(
    const std::string& topic_id) const {
  std::shared_ptr<Session> s = core_->Find(topic_id);
  if (!s) return {kDefaultPtyCols, kDefaultPtyRows};
  std::lock_guard lock(s->mu);
  return {s->pty_cols, s->pty_rows};
}

std::string Manager::GetSessionID(const std::string& topic_id) const {
  std::shared_ptr<Session> s = core_->Find(topic_id);
  if (!s) return GetJSONSessionID(topic_id);
  std::lock_guard lock(s->mu);
  return s->session_id;
}

std::string Manager::GetHistory(const std::string& topic_id) const {
  if (std::shared_ptr<Session> s = core_->Find(topic_id)) return s->history->GetHistory();
  if (auto run = core_->FindJSON(topic_id)) return run->GetHistory();
  return GetHistoryFromDisk(core_->hist_dir.getHistDir(), topic_id);
}

std::string Manager::GetInMemoryHistory(const std::string& topic_id) {
  std::shared_ptr<Session> s = core_->Find(topic_id);
  return s ? s->history->GetInMemoryHistory() : std::string();
}

std::optional<SessionState> Manager::GetState(const std::string& topic_id) const {
  std::shared_ptr<Session> s = core_->Find(topic_id);
  if (!s) return std::nullopt;
  std::lock_guard lock(s->mu);
  if (s->closed) return SessionState::kStopped;
  return s->last_state.value_or(SessionState::kRunning);
}

bool Manager::IsRunning(const std::string& topic_id) const {
  std::shared_ptr<Session> s = core_->Find(topic_id);
  if (s && !s->IsClosed()) return true;
  auto run = core_->FindJSON(topic_id);
  return run && run->IsActive();
}

std::vector<ProcessInfo> Manager::ListProcesses() const {
  std::vector<ProcessInfo> out;
  for (const auto& s : core_->All()) {
    if (!s->IsClosed()) out.push_back({s->topic_id, s->work_dir, s->tool_name, s->started_at});
  }
  return out;
}

void Manager::WaitForIdle(const std::string& topic_id, std::chrono::milliseconds timeout) {
  auto waiter = std::make_shared<common::OneShot>();
  {
    std::lock_guard lock(core_->idle_mu);
    core_->idle_waiters[topic_id].push_back(waiter);
  }
  auto remove = [&] {
    std::lock_guard lock(core_->idle_mu);
    auto it = core_->idle_waiters.find(topic_id);
    if (it == core_->idle_waiters.end()) return;
    it->second.remove(waiter);
    if (it->second.empty()) core_->idle_waiters.erase(it);
  };
  // Registered before the check, so a report between the two still reaches the waiter.
  if (std::shared_ptr<Session> s = core_->Find(topic_id)) {
    std::unique_lock lock(s->mu);
    if (s->last_state == SessionState::kIdle || s->last_state == SessionState::kError) {
      lock.unlock();
      remove();
      return;
    }
  }
  if (waiter->WaitFor(timeout)) return;
  remove();
  throw common::Error(fmt::format("等待会话就绪超时（{}）", common::FormatDuration(timeout)));
}

// --- JSON-stream mode. ---

void Manager::StartJSON(const std::string& topic_id, const std::string& work_dir,
                        const settings::CLITool& tool,
                        const std::map<std::string, std::string>& env_vars) {
  {
    std::unique_lock lock(core_->mu);
    auto& slot = core_->json_sessions[topic_id];
    if (slot && slot->IsActive()) return;
    slot = std::make_shared<JSONSession>(topic_id, work_dir, tool, env_vars);
  }
  core_->NotifyIdle(topic_id);
}

void Manager::SendJSONMessage(const std::string& topic_id, const std::string& text) {
  std::shared_ptr<JSONSession> run = core_->FindJSON(topic_id);
  if (!run || !run->IsActive()) {
    throw common::Error(fmt::format("JSON 会话 {} 不存在或已关闭", topic_id));
  }
  // The callbacks hold the core weakly: a task still running at shut-down reports nothing.
  std::weak_ptr<Core> weak = core_;
  JSONCallbacks cb;
  cb.output = [weak, topic_id](const std::string& t) {
    if (auto core = weak.lock()) core->Output(topic_id, t);
  };
  cb.state = [weak, topic_id](SessionState state, const std::string& status) {
    auto core = weak.lock();
    if (!core) return;
    if (auto on_state = core->Get(&Core::on_state)) (*on_state)(topic_id, state, status);
    if (state == SessionState::kIdle || state == SessionState::kError) {
      core->SignalIdleWaiters(topic_id);
    }
  };
  cb.session_id = [weak, topic_id](const std::string& id) {
    if (auto core = weak.lock()) core->ReportSessionID(topic_id, id);
  };
  core_->Spawn("json-message", [run, text, cb] { run->Answer(text, cb); });
}

void Manager::StopJSON(const std::string& topic_id) {
  std::shared_ptr<JSONSession> run;
  {
    std::unique_lock lock(core_->mu);
    auto it = core_->json_sessions.find(topic_id);
    if (it == core_->json_sessions.end()) return;
    run = std::move(it->second);
    core_->json_sessions.erase(it);
  }
  run->Stop();
}

bool Manager::IsJSONMode(const std::string& topic_id) const {
  return core_->FindJSON(topic_id) != nullptr;
}

std::string Manager::GetJSONSessionID(const std::string& topic_id) const {
  auto run = core_->FindJSON(topic_id);
  return run ? run->GetSessionID() : "";
}

}  // namespace pendrel::session
