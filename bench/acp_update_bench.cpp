// Session-update throughput of the agent-protocol client: a fake agent on a writer thread
// streams N "session/update" lines (answer chunks, with a tool call and its completion
// every 20 lines) through pipes into a Client attached with AttachStdio, whose events
// feed a Conversation as the hub does; a second run only counts the events (the client's
// own share). The same lines are then parsed with nlohmann::json::parse alone. Prints the
// rates and their ratio.
//
//   acp_update_bench [lines]      (default 200000)
#include <fcntl.h>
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
#include <vector>

#include <nlohmann/json.hpp>

#include "common/executor.h"
#include "common/fd.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/acp/client.h"
#include "pendrel/acp/conversation.h"
#include "pendrel/acp/streams.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace acp = pendrel::acp;
constexpr char kTopic[] = "b3a1f0c2-0000-4000-8000-00000000bench";
constexpr int kToolEvery = 20;  // lines between tool calls: a chatty agent's mix

std::string Update(const nlohmann::json& update) {
  nlohmann::json line = {{"jsonrpc", "2.0"},
                         {"method", "session/update"},
                         {"params", {{"sessionId", "bench-1"}, {"update", update}}}};
  return line.dump() + "\n";
}

std::vector<std::string> MakeLines(int n) {
  std::vector<std::string> lines;
  lines.reserve(n);
  for (int i = 0; i < n; ++i) {
    if (i % kToolEvery == kToolEvery - 2) {
      lines.push_back(Update({{"sessionUpdate", "tool_call"},
                              {"toolCallId", "call_" + std::to_string(i)},
                              {"title", "Reading src/file_" + std::to_string(i) + ".cpp"},
                              {"kind", "read"},
                              {"status", "pending"},
                              {"rawInput", {{"path", "src/file_" + std::to_string(i) + ".cpp"}}}}));
    } else if (i % kToolEvery == kToolEvery - 1) {
      lines.push_back(Update(
          {{"sessionUpdate", "tool_call_update"},
           {"toolCallId", "call_" + std::to_string(i - 1)},
           {"status", "completed"},
           {"content",
            {{{"type", "content"}, {"content", {{"type", "text"}, {"text", "int main() {}"}}}}}}}));
    } else {
      lines.push_back(Update(
          {{"sessionUpdate", "agent_message_chunk"},
           {"content",
            {{"type", "text"},
             {"text", "chunk " + std::to_string(i) + " of a streamed answer, 中文 mixed in. "}}}}));
    }
  }
  return lines;
}

std::pair<common::UniqueFd, common::UniqueFd> Pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::exit(1);
  }
  return {common::UniqueFd(fds[0]), common::UniqueFd(fds[1])};
}

// The fake agent: answers initialize and session/new, waits for go, streams the lines,
// then holds its output open until the client closes its input.
void FakeAgent(common::UniqueFd from_client, common::UniqueFd to_client,
               const std::vector<std::string>& lines, std::atomic<bool>& go) {
  std::string pending;
  char buf[4096];
  int answered = 0;
  while (answered < 2) {
    ssize_t n = read(from_client.Get(), buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      auto req = nlohmann::json::parse(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      nlohmann::json result = req["method"] == "initialize"
                                  ? nlohmann::json{{"protocolVersion", 1},
                                                   {"agentCapabilities", nlohmann::json::object()}}
                                  : nlohmann::json{{"sessionId", "bench-1"}};
      nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", result}};
      common::WriteAll(to_client.Get(), reply.dump() + "\n");
      ++answered;
    }
  }
  while (!go.load()) std::this_thread::yield();
  std::string batch;
  for (const std::string& line : lines) {
    batch += line;
    if (batch.size() >= 64 * 1024) {
      common::WriteAll(to_client.Get(), batch);
      batch.clear();
    }
  }
  common::WriteAll(to_client.Get(), batch);
  while (read(from_client.Get(), buf, sizeof buf) > 0) {
  }
}

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  long long updates = 0;  // guarded by mu
};

// With feed false the events are only counted: the client's own share of the time.
double ClientRun(const std::vector<std::string>& lines, const std::filesystem::path& dir,
                 bool feed) {
  common::Executor exec;  // first, so it joins its tasks after the rest is gone
  auto store = std::make_shared<acp::ChatStore>();
  auto conv = std::make_shared<acp::Conversation>(exec, kTopic, (dir / "work").string(), store);
  std::filesystem::create_directories(dir / "work");
  auto counter = std::make_shared<Counter>();
  const long long want = static_cast<long long>(lines.size());
  auto on_event = [conv, counter, want, feed](const std::string&, const std::string& type,
                                              const std::string& data) {
    if (type != "delta" && type != "tool") return;
    if (feed && type == "delta") conv->HandleDelta(data);
    if (feed && type == "tool") conv->HandleToolUpdate(data);
    std::lock_guard lock(counter->mu);
    if (++counter->updates == want) counter->cv.notify_all();  // one wake-up, not N
  };
  auto client = acp::Client::NewClient(exec, kTopic, (dir / "work").string(), "bench",
                                       (dir / "data").string(), on_event, nullptr, nullptr);
  auto [client_in_r, client_in_w] = Pipe();
  auto [client_out_r, client_out_w] = Pipe();
  std::atomic<bool> go{false};
  std::thread agent(FakeAgent, std::move(client_in_r), std::move(client_out_w), std::cref(lines),
                    std::ref(go));
  client->AttachStdio(acp::MakeFdWriter(std::move(client_in_w)),
                      acp::MakeFdReader(std::move(client_out_r)), nullptr, nullptr, "");
  conv->StartTurn("turn-bench", "stream please", "", "local");

  auto begin = Clock::now();
  go = true;
  {
    std::unique_lock lock(counter->mu);
    counter->cv.wait(lock, [&] { return counter->updates >= want; });
  }
  double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  client->Stop();
  agent.join();
  if (feed) std::printf("  conversation items: %zu\n", conv->GetItems().size());
  return secs;
}

double ParseRun(const std::vector<std::string>& lines) {
  auto begin = Clock::now();
  std::size_t members = 0;
  for (const std::string& line : lines) members += nlohmann::json::parse(line).size();
  double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  if (members == 0) std::printf("nothing parsed\n");
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  if (n <= 0) n = 200000;
  std::vector<std::string> lines = MakeLines(n);
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();

  char tmpl[] = "/tmp/acp_update_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::filesystem::path dir = tmpl;

  std::printf("%d session/update lines, %.1f MiB\n", n, bytes / (1024.0 * 1024.0));
  double client_secs = ClientRun(lines, dir / "fed", true);
  double events_secs = ClientRun(lines, dir / "counted", false);
  double parse_secs = ParseRun(lines);
  std::printf("client -> conversation: %.3f s, %.0f lines/s\n", client_secs, n / client_secs);
  std::printf("client, events counted: %.3f s, %.0f lines/s\n", events_secs, n / events_secs);
  std::printf("json::parse alone:      %.3f s, %.0f lines/s\n", parse_secs, n / parse_secs);
  std::printf("ratio client/parse:     %.1fx (events only %.1fx)\n", client_secs / parse_secs,
              events_secs / parse_secs);
  std::filesystem::remove_all(dir);
  return 0;
}
