#pragma once
// Test helpers of the agent-protocol client: an in-process fake agent that answers the
// client's requests with scripted replies over two pipes (attached with
// Client::AttachStdio, so no process is needed), and a recorder of client events.
//
//   FakeAgent agent;
//   agent.On("session/new", [](FakeAgent& a, const Json& req) {
//     a.ReplyError(req["id"], -32000, "Authentication required");
//   });
//   EventLog events;
//   auto client = AttachClient(agent, events, {.work_dir = dir});
//
// The agent's handlers run on its own reader thread, one message at a time; every other
// member may be called from any thread. Waits poll under a deadline.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/fd.h"
#include "common/json.h"
#include "pendrel/acp/client.h"
#include "tests/support/shared_executor.h"
#include "tests/support/test_support.h"
#include "pendrel/acp/streams.h"

namespace pendrel::acp {
// Forces the image-marker switch for a test (1 on, 0 off, -1 back to the environment).
void SetImageInjectionForTest(int value);
}  // namespace pendrel::acp

namespace pendrel::acp::fake {

using common::Json;
inline constexpr std::chrono::seconds kWait{10};

class FakeAgent {
 public:
  using Handler = std::function<void(FakeAgent&, const Json& message)>;

  FakeAgent() {
    int to_agent[2], from_agent[2];
    if (pipe2(to_agent, O_CLOEXEC) != 0 || pipe2(from_agent, O_CLOEXEC) != 0) {
      throw common::Error::FromErrno("pipe2", errno);
    }
    in_read_.Reset(to_agent[0]);
    client_in_.Reset(to_agent[1]);
    client_out_.Reset(from_agent[0]);
    out_write_.Reset(from_agent[1]);
    On("initialize", [](FakeAgent& a, const Json& m) {
      a.Reply(m["id"], {{"protocolVersion", 1}, {"agentCapabilities", Json::object()}});
    });
    On("session/new", [](FakeAgent& a, const Json& m) {
      a.Reply(m["id"], {{"sessionId", "sess-1"}});
    });
    On("session/prompt", [](FakeAgent& a, const Json& m) {
      a.Reply(m["id"], {{"stopReason", "end_turn"}});
    });
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~FakeAgent() {
    stop_ = true;
    reader_.join();
    CloseOutput();
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // The client's ends, for AttachStdio (each taken once).
  std::unique_ptr<ByteWriter> ClientStdin() { return MakeFdWriter(std::move(client_in_)); }
  std::unique_ptr<ByteReader> ClientStdout() { return MakeFdReader(std::move(client_out_)); }

  // Replaces the reply to one method (requests and notifications of the client).
  void On(const std::string& method, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[method] = std::move(handler);
  }

  void Send(const Json& message) {
    SendRaw(message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  }
  // Bytes as they are: lines a misbehaving agent or a noisy tool writes.
  void SendRaw(const std::string& bytes) {
    std::lock_guard lock(write_mu_);
    if (out_write_.Valid()) (void)common::WriteAll(out_write_.Get(), bytes);
  }
  void Reply(const Json& id, const Json& result) {
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
  }
  void ReplyError(const Json& id, int code, const std::string& message) {
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
  }
  void Notify(const std::string& method, const Json& params) {
    Send({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
  }
  // An update of the agent's current session ("sess-1" unless a test changed it).
  void Update(const Json& update) {
    std::string session;
    {
      std::lock_guard lock(mu_);
      session = session_id_;
    }
    Notify("session/update", {{"sessionId", session}, {"update", update}});
  }
  // The session the agent's updates name, as after a session/load of that id.
  void SetSessionId(const std::string& id) {
    std::lock_guard lock(mu_);
    session_id_ = id;
  }
  void Request(const Json& id, const std::string& method, const Json& params) {
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
  }
  // The client sees the end of the agent's output.
  void CloseOutput() {
    std::lock_guard lock(write_mu_);
    out_write_.Reset();
  }

  // Every message the client wrote, decoded, in order.
  std::vector<Json> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::vector<Json> Requests(const std::string& method) const {
    std::vector<Json> out;
    for (const Json& m : Received()) {
      if (m.value("method", "") == method) out.push_back(m);
    }
    return out;
  }
  // The first message for which pred holds, waiting up to kWait.
  std::optional<Json> WaitFor(const std::function<bool(const Json&)>& pred) const {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    cv_.wait_for(lock, kWait, [&] {
      for (const Json& m : received_) {
        if (pred(m)) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The client's answers (messages without a method) to the agent's requests.
  std::vector<Json> Responses() const {
    std::vector<Json> out;
    for (const Json& m : Received()) {
      if (m.is_object() && !m.contains("method")) out.push_back(m);
    }
    return out;
  }
  // The client's answer to a request the agent sent with this id.
  std::optional<Json> WaitForResponse(const Json& id) const {
    return WaitFor([&](const Json& m) {
      return m.is_object() && !m.contains("method") && m.value("id", Json()) == id;
    });
  }

 private:
  void ReadLoop() {
    std::string buffer;
    char chunk[4096];
    while (!stop_) {
      pollfd p{in_read_.Get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(in_read_.Get(), chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        Dispatch(line);
      }
    }
    CloseOutput();  // like a real agent: its output ends with its input
  }
  void Dispatch(const std::string& line) {
    Json message = Json::parse(line, nullptr, false);
    Handler handler;
    {
      std::lock_guard lock(mu_);
      received_.push_back(message);
      auto it = handlers_.find(message.is_object() ? message.value("method", "") : "");
      if (it != handlers_.end()) handler = it->second;
    }
    cv_.notify_all();
    if (handler) handler(*this, message);
  }

  common::UniqueFd in_read_, client_in_, client_out_;
  std::mutex write_mu_;  // guards out_write_
  common::UniqueFd out_write_;
  mutable std::mutex mu_;  // guards handlers_, received_, session_id_
  mutable std::condition_variable cv_;
  std::map<std::string, Handler> handlers_;
  std::vector<Json> received_;
  std::string session_id_ = "sess-1";
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Polls cond until it holds or kWait has passed.
inline bool WaitUntil(const std::function<bool()>& cond) {
  return test::Eventually(cond, kWait, std::chrono::milliseconds(5));
}

struct Event {
  std::string type, data;
  bool operator==(const Event&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.type << "(" << e.data << ")";
  }
};

// Records a client's events; the callback keeps the record alive on its own.
class EventLog {
 public:
  EventFn Callback() {
    return [state = state_](const std::string&, const std::string& type, const std::string& data) {
      {
        std::lock_guard lock(state->mu);
        state->events.push_back({type, data});
      }
      state->cv.notify_all();
    };
  }
  std::vector<Event> All() const {
    std::lock_guard lock(state_->mu);
    return state_->events;
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const Event& e : All()) out.push_back(e.type);
    return out;
  }
  std::vector<std::string> DataOf(const std::string& type) const {
    std::vector<std::string> out;
    for (const Event& e : All()) {
      if (e.type == type) out.push_back(e.data);
    }
    return out;
  }
  // Waits until count events of the type have arrived.
  bool WaitFor(const std::string& type, std::size_t count = 1) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, kWait, [&] {
      std::size_t n = 0;
      for (const Event& e : state_->events) n += e.type == type ? 1 : 0;
      return n >= count;
    });
  }
  void Clear() {
    std::lock_guard lock(state_->mu);
    state_->events.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A fresh folder, removed with its content at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pendrel-acp-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw common::Error::FromErrno("mkdtemp", errno);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct AttachOptions {
  std::string work_dir{};
  std::string data_dir{};
  std::string existing_session_id{};
  std::string parent_session_id{};  // makes the client a sub-topic
  std::string remote_os{};
  PermissionFn on_permission{};
};

// A client attached to the fake agent; AttachStdio's error is thrown.
inline std::shared_ptr<Client> AttachClient(FakeAgent& agent, EventLog& events,
                                            const AttachOptions& o) {
  auto client =
      Client::NewClient(pendrel::test::SharedExecutor(), "0123456789abcdef-topic", o.work_dir,
                        "fake", o.data_dir, events.Callback(), o.on_permission, nullptr);
  if (!o.parent_session_id.empty()) client->SetSubTopic(o.parent_session_id);
  if (!o.remote_os.empty()) client->SetRemote(o.remote_os, "/remote/work");
  client->AttachStdio(
      agent.ClientStdin(), agent.ClientStdout(), nullptr, [&agent] { agent.CloseOutput(); },
      o.existing_session_id);
  return client;
}

// One fake agent, its client and the client's events; the client is stopped at the end.
class FakeAgentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (client_) client_->Stop();
  }
  Client& Attach(AttachOptions o = {}) {
    if (o.work_dir.empty()) o.work_dir = (dir_.Path() / "work").string();
    if (o.data_dir.empty()) o.data_dir = (dir_.Path() / "data").string();
    std::filesystem::create_directories(o.work_dir);
    client_ = AttachClient(agent_, events_, o);
    return *client_;
  }
  // Sends a status update and waits for it: everything the agent sent before has been
  // handled by then.
  void Settle() {
    static int n = 0;
    std::string mark = "settle-" + std::to_string(++n);
    agent_.Update({{"sessionUpdate", "status_update"}, {"status", mark}});
    ASSERT_TRUE(WaitUntil([&] {
      for (const Event& e : events_.All()) {
        if (e.type == "status" && e.data == mark) return true;
      }
      return false;
    })) << "agent updates not handled in time";
  }
  // Events without the settle marks.
  std::vector<Event> Events() const {
    std::vector<Event> out;
    for (const Event& e : events_.All()) {
      if (!(e.type == "status" && e.data.starts_with("settle-"))) out.push_back(e);
    }
    return out;
  }

  TempDir dir_;
  FakeAgent agent_;
  EventLog events_;
  std::shared_ptr<Client> client_;
};

}  // namespace pendrel::acp::fake
