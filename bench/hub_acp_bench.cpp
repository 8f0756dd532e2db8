// Session-update throughput through the whole hub: a fast scripted agent (this program
// run with --agent) answers one prompt with N "session/update" lines (bench/acp_stream.h:
// one long turn of answer chunks, thoughts, tool calls with many updates each, plan
// updates) as fast as it can write them. Two sides, three runs each:
//   client layer: an acp::Client starts the agent and feeds a Conversation, as the hub's
//                 conversation does, counting the events (each run in a child process,
//                 for its own peak RSS);
//   hub:          `pendrel --headless` over a private data folder starts the same agent
//                 for an "acp" topic, and one agent-bridge WebSocket client sends the
//                 prompt (SendInput) and counts the "acp:event" frames of the stream
//                 (peak RSS: the hub process's VmHWM).
// Prints min/median/max and peak RSS of each side and the ratio of the medians: the
// hub's own cost per line on top of the client.
//
//   hub_acp_bench [lines]          (default 200000)
//   hub_acp_bench --agent <lines>  (the agent; started by the two runs)
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "common/executor.h"
#include "common/fd.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/acp/client.h"
#include "pendrel/acp/conversation.h"
#include "pendrel/platform/process.h"
#include "bench/acp_stream.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace acp = pendrel::acp;
namespace fs = std::filesystem;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

constexpr char kTopic[] = "b3a1f0c2-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr int kRuns = 3;
constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr auto kHubStartTimeout = std::chrono::seconds(60);

// ---- the agent ----

void Reply(const nlohmann::json& id, const nlohmann::json& result) {
  common::WriteAll(
      STDOUT_FILENO,
      nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump() + "\n");
}

// Answers every request; a prompt gets the prebuilt lines first, in large writes.
int Agent(int n) {
  std::string batch;
  for (int i = 0; i < n; ++i) batch += bench::StreamLine(i);
  std::string pending;
  char buf[4096];
  for (ssize_t got; (got = read(STDIN_FILENO, buf, sizeof buf)) > 0;) {
    pending.append(buf, static_cast<std::size_t>(got));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      auto msg = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
      pending.erase(0, nl + 1);
      if (!msg.is_object() || !msg.contains("id") || !msg.contains("method")) continue;
      const std::string method = msg["method"].get<std::string>();
      if (method == "initialize") {
        Reply(msg["id"], {{"protocolVersion", 1}, {"agentCapabilities", nlohmann::json::object()}});
      } else if (method == "session/new") {
        Reply(msg["id"], {{"sessionId", "bench-1"}});
      } else if (method == "session/prompt") {
        for (std::size_t at = 0; at < batch.size(); at += kBatchBytes) {
          common::WriteAll(STDOUT_FILENO, std::string_view(batch).substr(at, kBatchBytes));
        }
        Reply(msg["id"], {{"stopReason", "end_turn"}});
      } else {
        Reply(msg["id"], nlohmann::json::object());
      }
    }
  }
  return 0;
}

// ---- client layer alone ----

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  long long updates = 0;  // guarded by mu
};

double ClientRun(const std::string& self, int n, const fs::path& dir) {
  fs::create_directories(dir / "work");
  common::Executor exec;  // first, so it joins its tasks after the rest is gone
  auto store = std::make_shared<acp::ChatStore>();
  auto conv = std::make_shared<acp::Conversation>(exec, kTopic, (dir / "work").string(), store);
  auto counter = std::make_shared<Counter>();
  auto on_event = [conv, counter, n](const std::string&, const std::string& type,
                                     const std::string& data) {
    if (type != "delta" && type != "tool" && type != "thinking" && type != "plan") return;
    if (type == "delta") conv->HandleDelta(data);
    if (type == "thinking") conv->HandleThinking(data);
    if (type == "tool") conv->HandleToolUpdate(data);
    std::lock_guard lock(counter->mu);
    if (++counter->updates == n) counter->cv.notify_all();  // one wake-up, not N
  };
  auto client = acp::Client::NewClient(exec, kTopic, (dir / "work").string(), "bench",
                                       (dir / "data").string(), on_event, nullptr, nullptr);
  client->Start(self, {"--agent", std::to_string(n)}, {}, "");
  conv->StartTurn("turn-bench", "stream please", "", "local");
  const auto begin = Clock::now();
  client->SendPromptAsync("stream please", "");
  {
    std::unique_lock lock(counter->mu);
    counter->cv.wait(lock, [&] { return counter->updates >= n; });
  }
  const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  client->Stop();
  return secs;
}

// ---- the hub ----

int FreePort() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> HubEnv(const fs::path& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name != "APPDATA" && name != "USERPROFILE" && name != "XDG_CONFIG_HOME" &&
        name != "TMPDIR" && name != "HOME" && name != "DISPLAY" && name != "WAYLAND_DISPLAY") {
      env.push_back(entry);
    }
  }
  env.push_back("APPDATA=" + (dir / "appdata").string());
  env.push_back("TMPDIR=" + (dir / "tmp").string());
  env.push_back("HOME=" + dir.string());
  return env;
}

// Waits for the headless start lines (the bridge listens then).
bool WaitStarted(int fd) {
  const auto deadline = Clock::now() + kHubStartTimeout;
  std::string out;
  while (out.find("Ctrl+C") == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[512];
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) return false;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

using WebSocket = beast::websocket::stream<tcp::socket>;

// Reads frames until the reply to call_id; events read meanwhile are dropped.
nlohmann::json Call(WebSocket& ws, const std::string& call_id, const std::string& method,
                    const nlohmann::json& params) {
  ws.write(boost::asio::buffer(
      nlohmann::json{{"call_id", call_id}, {"method", method}, {"params", params}}.dump()));
  for (;;) {
    beast::flat_buffer buf;
    ws.read(buf);
    auto frame = nlohmann::json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    if (frame.is_object() && !frame.contains("event") && frame.value("call_id", "") == call_id) {
      return frame;
    }
  }
}

// Seconds from sending the prompt to the n-th streamed event frame; negative on failure.
double StreamThroughHub(WebSocket& ws, int n) {
  const auto begin = Clock::now();
  ws.write(boost::asio::buffer(
      nlohmann::json{{"call_id", "prompt"},
                     {"method", "SendInput"},
                     {"params", {{"topic_id", kTopic}, {"input", "stream please"}}}}
          .dump()));
  int seen = 0;
  beast::flat_buffer buf;
  while (seen < n) {
    buf.clear();
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) {
      std::fprintf(stderr, "bridge connection ended after %d of %d events: %s\n", seen, n,
                   ec.message().c_str());
      return -1;
    }
    const std::string_view frame(static_cast<const char*>(buf.data().data()), buf.size());
    if (frame.find("\"acp:event\"") == std::string_view::npos) continue;
    static const std::string kCounted[] = {R"("event_type":"delta")", R"("event_type":"tool")",
                                           R"("event_type":"thinking")",
                                           R"("event_type":"plan")"};
    for (const std::string& needle : kCounted) {
      if (frame.find(needle) != std::string_view::npos) {
        ++seen;
        break;
      }
    }
  }
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// The hub's peak RSS in KiB (VmHWM of /proc/<pid>/status); 0 when it cannot be read.
long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

bench::Run HubRun(const std::string& self, const std::string& pendrel, int n,
                  const fs::path& dir) {
  const fs::path data = dir / "appdata" / "Pendrel";
  const fs::path work = dir / "work";
  fs::create_directories(work);
  fs::create_directories(dir / "tmp");
  const int port = FreePort();
  // At least 32 characters, or the server replaces it with one of its own.
  const std::string token = "bench-token-0123456789abcdef-0123456789abcdef";
  WriteFile(data / "agent_token.txt", token);
  nlohmann::ordered_json tool = {{"id", "bench-agent"},
                                 {"kind", "other"},
                                 {"name", "Bench agent"},
                                 {"command", "bench-cli-unused"},
                                 {"enabled", true},
                                 {"acpCommand", self},
                                 {"acpArgs", {"--agent", std::to_string(n)}}};
  WriteFile(data / "settings.json",
            nlohmann::ordered_json{{"bridgePort", port}, {"tools", {tool}}}.dump(2));
  nlohmann::ordered_json topic = {{"id", kTopic},
                                  {"name", "bench"},
                                  {"description", ""},
                                  {"workDir", work.string()},
                                  {"toolId", "bench-agent"},
                                  {"mode", "simple"},
                                  {"sessionType", "acp"},
                                  {"hookCreated", true},
                                  {"createdAt", "2026-01-02T15:04:05+08:00"},
                                  {"updatedAt", "2026-01-02T15:04:05+08:00"}};
  WriteFile(data / "topics.json", nlohmann::ordered_json::array({topic}).dump(2));

  pendrel::platform::SpawnOptions o;
  o.argv = {pendrel, "--headless"};
  o.env = HubEnv(dir);
  o.cwd = dir.string();
  o.stdin_null = true;
  o.capture_stdout = true;
  auto hub = pendrel::platform::Spawn(o);
  if (!WaitStarted(hub.StdoutFd())) {
    std::fprintf(stderr, "pendrel --headless did not start\n");
    return {};
  }
  double secs = -1;
  try {
    boost::asio::io_context io;
    WebSocket ws(io);
    ws.read_message_max(64 * 1024 * 1024);
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/internal/ws?local_token=" + token);
    auto started = Call(ws, "start", "StartSession", {{"topic_id", kTopic}});
    if (!started["error"].is_null()) {
      std::fprintf(stderr, "StartSession: %s\n", started["error"].dump().c_str());
    } else {
      secs = StreamThroughHub(ws, n);
    }
    beast::error_code ec;
    ws.close(beast::websocket::close_code::normal, ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bridge client: %s\n", e.what());
  }
  const long peak = PeakKiB(hub.Pid());
  kill(hub.Pid(), SIGTERM);
  hub.WaitFor(std::chrono::seconds(30));
  return {secs, peak};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--agent") return Agent(std::atoi(argv[2]));
  int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  if (n <= 0) n = 200000;
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  char tmpl[] = "/tmp/hub_acp_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  std::printf("%d session/update lines in one turn per run; %d runs per side\n", n, kRuns);
  std::vector<bench::Run> client, hub;
  for (int r = 0; r < kRuns; ++r) {
    const std::string run = std::to_string(r);
    client.push_back(bench::InChild([&] { return ClientRun(self, n, dir / ("client" + run)); }));
    hub.push_back(HubRun(self, PENDREL_BIN, n, dir / ("hub" + run)));
    if (hub.back().secs < 0) {
      fs::remove_all(dir);
      return 1;
    }
  }
  fs::remove_all(dir);
  const double client_secs = bench::Report("client layer -> conversation:", client, n);
  const double hub_secs = bench::Report("hub -> bridge client:", hub, n);
  std::printf("ratio hub/client (medians): %.2fx\n", hub_secs / client_secs);
  return 0;
}
