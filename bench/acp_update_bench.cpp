// Session-update throughput of the agent-protocol client: a fake agent on a writer thread
// streams N "session/update" lines (bench/acp_stream.h: one long turn of answer chunks,
// thoughts, tool calls with many updates each, plan updates) through pipes into a Client
// attached with AttachStdio, whose events feed a Conversation as the hub does; a second
// side only counts the events (the client's own share). The baseline parses the same
// lines with nlohmann::json::parse alone. Each side runs three times, each run in a child
// process of its own; prints min/median/max, peak RSS and the ratio of the medians.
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
#include "bench/acp_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace acp = pendrel::acp;
constexpr char kTopic[] = "b3a1f0c2-0000-4000-8000-00000000bench";
constexpr int kRuns = 3;
constexpr std::size_t kWriteBytes = 64 * 1024;

std::pair<common::UniqueFd, common::UniqueFd> Pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::exit(1);
  }
  return {common::UniqueFd(fds[0]), common::UniqueFd(fds[1])};
}

// The fake agent: answers initialize and session/new, waits for go, streams the lines,
// in large slices, then holds its output open until the client closes its input.
void FakeAgent(common::UniqueFd from_client, common::UniqueFd to_client,
               const std::string& stream, std::atomic<bool>& go) {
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
  for (std::size_t at = 0; at < stream.size(); at += kWriteBytes) {
    common::WriteAll(to_client.Get(), std::string_view(stream).substr(at, kWriteBytes));
  }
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
                                              const acp::EventData& data) {
    if (type != "delta" && type != "tool" && type != "thinking" && type != "plan") return;
    if (feed && type == "delta") conv->HandleDelta(data);
    if (feed && type == "thinking") conv->HandleThinking(data);
    if (feed && type == "tool") bench::ApplyTool(*conv, data);
    std::lock_guard lock(counter->mu);
    if (++counter->updates == want) counter->cv.notify_all();  // one wake-up, not N
  };
  auto client = acp::Client::NewClient(exec, kTopic, (dir / "work").string(), "bench",
                                       (dir / "data").string(), on_event, nullptr, nullptr);
  auto [client_in_r, client_in_w] = Pipe();
  auto [client_out_r, client_out_w] = Pipe();
  std::string stream;  // built before the clock starts
  for (const std::string& line : lines) stream += line;
  std::atomic<bool> go{false};
  std::thread agent(FakeAgent, std::move(client_in_r), std::move(client_out_w), std::cref(stream),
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
  const std::vector<std::string> lines = bench::StreamLines(n);
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();

  char tmpl[] = "/tmp/acp_update_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  std::printf("%d session/update lines in one turn, %.1f MiB; %d runs per side\n", n,
              bytes / (1024.0 * 1024.0), kRuns);
  std::vector<bench::Run> fed, counted, parsed;
  for (int r = 0; r < kRuns; ++r) {
    const std::string run = std::to_string(r);
    fed.push_back(bench::InChild([&] { return ClientRun(lines, dir / ("fed" + run), true); }));
    counted.push_back(
        bench::InChild([&] { return ClientRun(lines, dir / ("counted" + run), false); }));
    parsed.push_back(bench::InChild([&] { return ParseRun(lines); }));
  }
  const double fed_secs = bench::Report("client -> conversation:", fed, n);
  const double counted_secs = bench::Report("client, events counted:", counted, n);
  const double parse_secs = bench::Report("json::parse alone:", parsed, n);
  std::printf("ratio client/parse (medians): %.2fx (events only %.2fx)\n", fed_secs / parse_secs,
              counted_secs / parse_secs);
  std::filesystem::remove_all(dir);
  return 0;
}
