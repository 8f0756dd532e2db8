#include "pendrel/session/json_session.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/json.h"
#include "common/line_splitter.h"
#include "pendrel/platform/process.h"
#include "pendrel/platform/tool_path.h"

namespace pendrel::session {
namespace {

constexpr std::string_view kToolMark = "\r\n\x1b[36m\xE2\x9A\x99 ";  // "⚙ "
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRetryNotice =
    "\r\n\x1b[33m[会话 ID 已失效，正在以新会话重试...]\x1b[0m\r\n";
constexpr std::size_t kReadBytes = 64 * 1024;
// A stopped run's tool gets this long after SIGTERM before SIGKILL.
constexpr std::chrono::milliseconds kStopGrace{500};

std::string Text(const common::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string RenderAssistant(const common::Json& line) {
  auto msg = line.find("message");
  if (msg == line.end() || !msg->is_object()) return {};
  auto content = msg->find("content");
  if (content == msg->end() || !content->is_array()) return {};
  std::string out;
  for (const common::Json& block : *content) {
    if (!block.is_object()) continue;
    const std::string type = Text(block, "type");
    if (type == "text") {
      out += Text(block, "text");
    } else if (type == "tool_use") {
      out += kToolMark;
      out += Text(block, "name");
      out += kReset;
      out += "\r\n";
    }
  }
  return out;
}

std::string RenderEvent(const common::Json& line) {
  auto ev = line.find("event");
  if (ev == line.end() || !ev->is_object()) return {};
  const std::string type = Text(*ev, "type");
  if (type == "content_block_delta") {
    auto delta = ev->find("delta");
    if (delta != ev->end() && delta->is_object() && Text(*delta, "type") == "text_delta") {
      return Text(*delta, "text");
    }
  } else if (type == "content_block_start") {
    auto block = ev->find("content_block");
    if (block != ev->end() && block->is_object() && Text(*block, "type") == "tool_use") {
      return std::string(kToolMark) + Text(*block, "name") + std::string(kReset);
    }
  }
  return {};
}

std::string RenderResult(const common::Json& line, bool is_error) {
  std::int64_t ms = 0;
  if (auto d = line.find("duration_ms"); d != line.end() && d->is_number_integer()) {
    ms = d->get<std::int64_t>();
  }
  return fmt::format("\r\n\x1b[{}\x1b[0m \x1b[2m({}ms)\x1b[0m\r\n",
                     is_error ? "31m\xE2\x9C\x97" : "32m\xE2\x9C\x93", ms);
}

// The environment of every process: the program's (with the tool path) and env_vars.
std::vector<std::string> BuildEnv(const std::map<std::string, std::string>& env_vars) {
  std::vector<std::string> env = platform::ChildEnvironment();
  for (const auto& [name, value] : env_vars) {
    const std::string prefix = name + "=";
    auto it = std::find_if(env.begin(), env.end(),
                           [&](const std::string& e) { return e.starts_with(prefix); });
    if (it != env.end()) {
      *it = prefix + value;
    } else {
      env.push_back(prefix + value);
    }
  }
  return env;
}

}  // namespace

JSONLineRender RenderJSONLine(std::string_view line, bool streamed) {
  JSONLineRender r;
  r.streamed = streamed;
  common::Json j;
  try {
    j = common::ParseJson(line);
  } catch (const std::exception&) {
    return r;
  }
  if (!j.is_object()) return r;
  const std::string type = Text(j, "type");
  if (type == "system") {
    if (Text(j, "subtype") == "init") r.session_id = Text(j, "session_id");
  } else if (type == "assistant") {
    if (!streamed) r.text = RenderAssistant(j);
  } else if (type == "stream_event") {
    r.text = RenderEvent(j);
    r.streamed = true;
  } else if (type == "result") {
    auto e = j.find("is_error");
    r.is_error = e != j.end() && e->is_boolean() && e->get<bool>();
    r.text = RenderResult(j, r.is_error);
    r.done = true;
    r.session_id = Text(j, "session_id");
  }
  return r;
}

JSONSession::JSONSession(std::string topic_id, std::string work_dir, settings::CLITool tool,
                         std::map<std::string, std::string> env_vars)
    : topic_id_(std::move(topic_id)),
      work_dir_(std::move(work_dir)),
      tool_(std::move(tool)),
      env_vars_(std::move(env_vars)) {}

void JSONSession::Answer(const std::string& text, const JSONCallbacks& cb) {
  std::lock_guard serial(send_mu_);
  if (!DoSend(text, cb, true)) return;
  cb.output(std::string(kRetryNotice));
  (void)DoSend(text, cb, false);
}

bool JSONSession::DoSend(const std::string& text, const JSONCallbacks& cb, bool retry_allowed) {
  std::vector<std::string> argv;
  std::string resume_id, start_error;
  platform::Process proc;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    const std::string found = platform::FindExecutable(tool_.Command);
    argv.push_back(found.empty() ? tool_.Command : found);
    if (tool_.JSONModeArgs) argv.insert(argv.end(), tool_.JSONModeArgs->begin(), tool_.JSONModeArgs->end());
    if (!session_id_.empty()) {
      resume_id = session_id_;
      argv.insert(argv.end(), {"-r", resume_id});
    }
    platform::SpawnOptions o;
    o.argv = std::move(argv);
    o.env = BuildEnv(env_vars_);
    o.cwd = work_dir_;
    o.capture_stdin = true;
    o.capture_stdout = true;
    o.stderr_null = true;
    try {
      proc = platform::Spawn(o);
      active_pid_ = proc.Pid();
    } catch (const std::exception& e) {
      start_error = e.what();
    }
  }
  if (!start_error.empty()) {
    const std::string msg = fmt::format("\r\n[启动 {} 失败: {}]\r\n", tool_.Name, start_error);
    cb.output(msg);
    AppendHistory(msg);
    cb.state(SessionState::kIdle, "");
    return false;
  }
  // A tool that reads its input only after writing output must not block on a full pipe
  // while this thread waits for that output: the input gets a thread of its own.
  std::jthread writer([fd = common::UniqueFd(proc.TakeStdin()), text] {
    (void)platform::WritePipe(fd.Get(), text);
  });
  cb.state(SessionState::kRunning, "");

  bool streamed = false, got_result = false, error_result = false;
  common::LineSplitter lines(std::numeric_limits<std::size_t>::max());
  auto on_line = [&](std::string_view raw) {
    if (got_result) return;  // the rest is drained so the tool never blocks on a full pipe
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
    if (raw.empty()) return;
    JSONLineRender r = RenderJSONLine(raw, streamed);
    if (!r.session_id.empty()) {
      {
        std::lock_guard lock(mu_);
        session_id_ = r.session_id;
      }
      cb.session_id(r.session_id);
    }
    if (!r.text.empty()) {
      cb.output(r.text);
      AppendHistory(r.text);
    }
    if (r.done) {
      got_result = true;
      error_result = r.is_error;
    }
    streamed = r.streamed;
  };
  std::string buf(kReadBytes, '\0');
  try {
    while (std::size_t n = proc.ReadStdout(buf.data(), buf.size())) {
      lines.Feed({buf.data(), n}, on_line, [] {});
    }
    if (auto last = lines.Finish()) on_line(*last);
  } catch (const std::exception& e) {
    const std::string msg = fmt::format("\r\n[读取错误: {}]\r\n", e.what());
    cb.output(msg);
    AppendHistory(msg);
    error_result = false;
  }
  writer.join();
  (void)proc.Wait();
  bool stopped;
  {
    std::lock_guard lock(mu_);
    active_pid_ = 0;
    stopped = closed_;
  }
  // A stopped run is not run again.
  if (error_result && !resume_id.empty() && retry_allowed && !stopped) {
    {
      std::lock_guard lock(mu_);
      if (session_id_ == resume_id) session_id_.clear();
    }
    cb.session_id("");
    return true;
  }
  if (!stopped) cb.state(SessionState::kIdle, "");
  return false;
}

void JSONSession::Stop() {
  pid_t pid;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    pid = std::exchange(active_pid_, 0);
  }
  if (pid > 0) platform::KillProcessGroup(pid, kStopGrace);
}

bool JSONSession::IsActive() const {
  std::lock_guard lock(mu_);
  return !closed_;
}

std::string JSONSession::GetSessionID() const {
  std::lock_guard lock(mu_);
  return session_id_;
}

std::string JSONSession::GetHistory() const {
  std::lock_guard lock(hist_mu_);
  return hist_;
}

void JSONSession::AppendHistory(const std::string& text) {
  std::lock_guard lock(hist_mu_);
  hist_ += text;
  if (hist_.size() <= kJSONHistoryBytes) return;
  std::size_t cut = hist_.size() - kJSONHistoryBytes;
  // The kept part starts at a character, never inside one.
  while (cut < hist_.size() && (static_cast<unsigned char>(hist_[cut]) & 0xC0) == 0x80) ++cut;
  hist_.erase(0, cut);
}

}  // namespace pendrel::session
