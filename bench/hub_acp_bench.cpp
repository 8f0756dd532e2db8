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
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "bench/hub_process.h"
#include "common/executor.h"
#include "common/fd.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/acp/client.h"
#include "pendrel/acp/conversation.h"
#include "bench/acp_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace acp = pendrel::acp;
namespace fs = std::filesystem;
namespace beast = boost::beast;

constexpr char kTopic[] = "b3a1f0c2-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr int kRuns = 3;
constexpr std::size_t kBatchBytes = 64 * 1024;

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
                                     const acp::EventData& data) {
    if (type != "delta" && type != "tool" && type != "thinking" && type != "plan") return;
    if (type == "delta") conv->HandleDelta(data);
    if (type == "thinking") conv->HandleThinking(data);
    if (type == "tool") bench::ApplyTool(*conv, data);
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

using bench::WebSocket;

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

// Starts the topic's session and returns once the agent is connected: StartSession may
// answer while the agent still starts (this one builds its lines first), and the clock
// starts, as on the client side, with a ready session.
bool StartConnected(WebSocket& ws) {
  ws.write(boost::asio::buffer(nlohmann::json{{"call_id", "start"},
                                              {"method", "StartSession"},
                                              {"params", {{"topic_id", kTopic}}}}
                                   .dump()));
  bool answered = false, connected = false;
  while (!answered || !connected) {
    beast::flat_buffer buf;
    ws.read(buf);
    auto frame = nlohmann::json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    if (!frame.is_object()) continue;
    if (frame.value("call_id", "") == "start" && !frame.contains("event")) {
      if (!frame["error"].is_null()) {
        std::fprintf(stderr, "StartSession: %s\n", frame["error"].dump().c_str());
        return false;
      }
      answered = true;
    } else if (frame.value("event", "") == "session:state" &&
               frame.value("status", "") == "acp connected") {
      connected = true;
    }
  }
  return true;
}

bench::Run HubRun(const std::string& self, const std::string& pendrel, int n,
                  const fs::path& dir) {
  const fs::path work = dir / "work";
  fs::create_directories(work);
  nlohmann::ordered_json tool = {{"id", "bench-agent"},
                                 {"kind", "other"},
                                 {"name", "Bench agent"},
                                 {"command", "bench-cli-unused"},
                                 {"enabled", true},
                                 {"acpCommand", self},
                                 {"acpArgs", {"--agent", std::to_string(n)}}};
  const int port = bench::WriteDataFolder(
      dir, nlohmann::ordered_json::array({tool}),
      nlohmann::ordered_json::array({bench::TopicRecord(kTopic, "bench", work, "bench-agent", "acp")}));

  auto hub = bench::StartHub(pendrel, dir);
  if (!hub.Valid()) return {};
  double secs = -1;
  try {
    boost::asio::io_context io;
    WebSocket ws(io);
    bench::Connect(ws, port, bench::BridgeTarget());
    if (StartConnected(ws)) secs = StreamThroughHub(ws, n);
    beast::error_code ec;
    ws.close(beast::websocket::close_code::normal, ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bridge client: %s\n", e.what());
  }
  const long peak = bench::PeakRssKiB(hub.Pid());
  bench::StopHub(hub);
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
