// Round trip of a small agent-bridge call against a plain WebSocket echo server, both
// driven by the same synchronous client over loopback: N sequential calls, each timed from
// the write of its frame to the read of its reply.
//   echo:   this program run with --echo, the asynchronous echo server in the shape of
//           Boost.Beast's own example (one listener, a session per connection on its own
//           strand, read then write then read), answering every frame with itself;
//   bridge: `pendrel --headless` over a private data folder holding two topics, answering
//           GetQueue (served by the bridge itself) and ListTopics (served by the hub).
// Each run starts both servers afresh and drives the three sides (echo, GetQueue, ListTopics)
// in turns of a few hundred calls each, so all of them meet the same machine state; it
// prints the median and 99th percentile of each side and the bridge/echo ratios of the
// medians and of the 99th percentiles. The summary gives min/median/max over the runs and
// each server's peak resident size (VmHWM).
//
// A round trip this small is mostly the scheduler's: a single-threaded server that
// answers on the client's core hands over without waking another, while one whose thread
// runs on a core of its own pays a wake-up of an idle core each way, which on a virtual
// machine can cost more than the call. With --one-cpu the client and both servers share
// the core the bench starts on, so both sides hand over alike and the ratios compare the
// servers' own work. With --gap-us N the client waits N microseconds before each call, as
// a client with something else to do would; past the bridge's brief poll after a call
// (100 us), every server thread then sleeps between calls and is woken alike.
//
//   bridge_call_bench [--one-cpu] [--gap-us N] [calls] [runs]   (default 10000 calls, 3 runs)
//   bridge_call_bench --echo                                    (the echo server; prints its port)
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "bench/hub_process.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr char kTopicA[] = "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
constexpr char kTopicB[] = "7a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d";
constexpr int kWarmUp = 500;  // calls before the timed ones: connections and caches warm
constexpr auto kEchoStartTimeout = std::chrono::seconds(10);

// ---- the echo server, after Beast's example ----

class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  explicit EchoSession(tcp::socket&& socket) : ws_(std::move(socket)) {}

  void Run() {
    asio::dispatch(ws_.get_executor(),
                   beast::bind_front_handler(&EchoSession::OnRun, shared_from_this()));
  }

 private:
  void OnRun() {
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(beast::bind_front_handler(&EchoSession::OnAccept, shared_from_this()));
  }
  void OnAccept(beast::error_code ec) {
    if (ec) return;
    DoRead();
  }
  void DoRead() {
    ws_.async_read(buffer_, beast::bind_front_handler(&EchoSession::OnRead, shared_from_this()));
  }
  void OnRead(beast::error_code ec, std::size_t) {
    if (ec) return;
    ws_.text(ws_.got_text());
    ws_.async_write(buffer_.data(),
                    beast::bind_front_handler(&EchoSession::OnWrite, shared_from_this()));
  }
  void OnWrite(beast::error_code ec, std::size_t) {
    if (ec) return;
    buffer_.consume(buffer_.size());
    DoRead();
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

class EchoListener : public std::enable_shared_from_this<EchoListener> {
 public:
  EchoListener(asio::io_context& io, const tcp::endpoint& ep) : io_(io), acceptor_(io) {
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  void DoAccept() {
    acceptor_.async_accept(asio::make_strand(io_), beast::bind_front_handler(
                                                       &EchoListener::OnAccept, shared_from_this()));
  }

 private:
  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<EchoSession>(std::move(socket))->Run();
    DoAccept();
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
};

// Serves until killed.
int Echo() {
  asio::io_context io{1};
  auto listener =
      std::make_shared<EchoListener>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("%d\n", listener->Port());
  std::fflush(stdout);
  listener->DoAccept();
  io.run();
  return 0;
}

// ---- the client ----

struct Figures {
  double median_us = 0;
  double p99_us = 0;
};

// One side: a connection, the frame of its i-th call and the check of its reply; collects
// the round trips of its timed calls.
struct Side {
  bench::WebSocket* ws = nullptr;
  std::function<std::string(int)> frame;
  std::function<bool(std::string_view, std::string_view)> check;  // (frame, reply)
  std::vector<double> us;
  int next = -kWarmUp;               // warm-up calls carry negative numbers and are not timed
  std::chrono::microseconds gap{0};  // the client's pause before each call

  // Makes n round trips; false after printing an unexpected reply.
  bool Run(int n) {
    beast::flat_buffer buf;
    for (int k = 0; k < n; ++k, ++next) {
      const std::string text = frame(next);
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
      const auto t0 = Clock::now();
      ws->write(asio::buffer(text));
      buf.clear();
      ws->read(buf);
      const auto t1 = Clock::now();
      const std::string_view reply(static_cast<const char*>(buf.data().data()), buf.size());
      if (!check(text, reply)) {
        std::fprintf(stderr, "unexpected reply: %.*s\n", static_cast<int>(reply.size()),
                     reply.data());
        return false;
      }
      if (next >= 0) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return true;
  }

  Figures Result() {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
  }
};

// Warms every side up, then runs them in turns of kChunk calls, the first side of a turn
// changing from turn to turn, so every side meets the same state of a busy machine.
bool Interleave(std::vector<Side*> sides, int calls) {
  constexpr int kChunk = 200;
  for (Side* s : sides) {
    if (!s->Run(kWarmUp)) return false;
  }
  for (int done = 0, turn = 0; done < calls; done += kChunk, ++turn) {
    const int n = std::min(kChunk, calls - done);
    for (std::size_t k = 0; k < sides.size(); ++k) {
      if (!sides[(turn + k) % sides.size()]->Run(n)) return false;
    }
  }
  return true;
}

std::string CallFrame(int i, const std::string& method, const std::string& topic) {
  std::string frame = R"({"call_id":")" + std::to_string(i) + R"(","method":")" + method + '"';
  if (!topic.empty()) frame += R"(,"params":{"topic_id":")" + topic + R"("})";
  return frame + "}";
}

// The bridge's reply to a call frame names its call id and has no error.
bool IsReply(std::string_view, std::string_view reply) {
  return reply.starts_with(R"({"call_id":")") && reply.ends_with(R"(,"error":null})");
}

// The echo server, this program run with --echo; an invalid process after printing why.
pendrel::platform::Process StartEcho(const std::string& self, int& port) {
  pendrel::platform::SpawnOptions o;
  o.argv = {self, "--echo"};
  o.stdin_null = true;
  o.capture_stdout = true;
  auto server = pendrel::platform::Spawn(o);
  std::string out;
  const auto deadline = Clock::now() + kEchoStartTimeout;
  while (out.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{server.StdoutFd(), POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char b[64];
    const ssize_t got = read(server.StdoutFd(), b, sizeof b);
    if (got <= 0) break;
    out.append(b, static_cast<std::size_t>(got));
  }
  port = std::atoi(out.c_str());
  if (port > 0) return server;
  std::fprintf(stderr, "the echo server did not start\n");
  bench::StopHub(server);
  return {};
}

struct RunResult {
  Figures echo;
  Figures get_queue;
  Figures list_topics;
  long echo_rss_kib = -1;
  long hub_rss_kib = -1;
};

// Both servers started afresh, each driven over its own connection by this thread.
bool RunBoth(std::chrono::microseconds gap, const std::string& self, const std::string& pendrel,
             int calls, const fs::path& dir, RunResult& r) {
  const fs::path work = dir / "work";
  fs::create_directories(work);
  nlohmann::ordered_json tool = {{"id", "bash"},
                                 {"name", "Bash"},
                                 {"command", "/bin/bash"},
                                 {"args", {"--norc", "--noprofile"}},
                                 {"enabled", true}};
  const int hub_port = bench::WriteDataFolder(
      dir, nlohmann::ordered_json::array({tool}),
      nlohmann::ordered_json::array({bench::TopicRecord(kTopicA, "api", work, "bash", "cli"),
                                     bench::TopicRecord(kTopicB, "web", work, "bash", "cli")}));
  int echo_port = 0;
  auto echo = StartEcho(self, echo_port);
  if (!echo.Valid()) return false;
  auto hub = bench::StartHub(pendrel, dir);
  if (!hub.Valid()) {
    bench::StopHub(echo);
    return false;
  }
  bool ok = true;
  try {
    asio::io_context io;
    bench::WebSocket echo_ws(io), hub_ws(io);
    bench::Connect(echo_ws, echo_port, "/");
    bench::Connect(hub_ws, hub_port, bench::BridgeTarget());
    // The echo side sends the same frames as the bridge's GetQueue calls and gets each back.
    Side echo_side{&echo_ws, [](int i) { return CallFrame(i, "GetQueue", kTopicA); },
                   [](std::string_view frame, std::string_view reply) { return reply == frame; }};
    Side get_queue{&hub_ws, [](int i) { return CallFrame(i, "GetQueue", kTopicA); }, IsReply};
    Side list_topics{&hub_ws, [](int i) { return CallFrame(i, "ListTopics", ""); }, IsReply};
    for (Side* side : {&echo_side, &get_queue, &list_topics}) side->gap = gap;
    ok = Interleave({&echo_side, &get_queue, &list_topics}, calls);
    if (ok) {
      r.echo = echo_side.Result();
      r.get_queue = get_queue.Result();
      r.list_topics = list_topics.Result();
      r.echo_rss_kib = bench::PeakRssKiB(echo.Pid());
      r.hub_rss_kib = bench::PeakRssKiB(hub.Pid());
    }
    beast::error_code ec;
    echo_ws.close(websocket::close_code::normal, ec);
    hub_ws.close(websocket::close_code::normal, ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client: %s\n", e.what());
    ok = false;
  }
  bench::StopHub(hub);
  bench::StopHub(echo);
  return ok;
}

// "min / median / max" of the values.
std::string Spread(std::vector<double> v, const char* format) {
  std::sort(v.begin(), v.end());
  char buf[128];
  std::snprintf(buf, sizeof buf, format, v.front(), v[v.size() / 2], v.back());
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--echo") return Echo();
  bool one_cpu = false;
  std::chrono::microseconds gap{0};
  while (argc > 1 && std::string_view(argv[1]).starts_with("--")) {
    const std::string_view flag = argv[1];
    if (flag == "--one-cpu") {
      one_cpu = true;
    } else if (flag == "--gap-us" && argc > 2 && std::atoi(argv[2]) > 0) {
      gap = std::chrono::microseconds(std::atoi(argv[2]));
      --argc;
      ++argv;
    } else {
      std::fprintf(stderr, "usage: bridge_call_bench [--one-cpu] [--gap-us N] [calls] [runs]\n");
      return 2;
    }
    --argc;
    ++argv;
  }
  const int calls = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 3;
  if (one_cpu) {
    // Inherited by the servers this bench starts.
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpu = sched_getcpu();
    CPU_SET(cpu < 0 ? 0 : cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      std::perror("sched_setaffinity");
      return 1;
    }
    std::printf("client and servers on CPU %d\n", cpu < 0 ? 0 : cpu);
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  char tmpl[] = "/tmp/bridge_call_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  std::printf("%d sequential calls per side and run, %d runs", calls, runs);
  if (gap.count() > 0)
    std::printf(", %lld us before each call", static_cast<long long>(gap.count()));
  std::printf("\n");
  std::vector<double> echo_med, echo_p99, gq_med, gq_p99, lt_med, lt_p99, gq_ratio, lt_ratio,
      gq_p99_ratio, lt_p99_ratio;
  std::vector<double> echo_rss, hub_rss;
  for (int run = 0; run < runs; ++run) {
    RunResult r;
    if (!RunBoth(gap, self, PENDREL_BIN, calls, dir / ("run" + std::to_string(run)), r)) {
      fs::remove_all(dir);
      return 1;
    }
    std::printf(
        "run %d: echo %.1f/%.1f us, GetQueue %.1f/%.1f us (%.2fx/%.2fx), ListTopics %.1f/%.1f "
        "us (%.2fx/%.2fx)  [median/p99]; peak RSS echo %ld KiB, pendrel %ld KiB\n",
        run + 1, r.echo.median_us, r.echo.p99_us, r.get_queue.median_us, r.get_queue.p99_us,
        r.get_queue.median_us / r.echo.median_us, r.get_queue.p99_us / r.echo.p99_us,
        r.list_topics.median_us, r.list_topics.p99_us, r.list_topics.median_us / r.echo.median_us,
        r.list_topics.p99_us / r.echo.p99_us, r.echo_rss_kib, r.hub_rss_kib);
    std::fflush(stdout);
    echo_med.push_back(r.echo.median_us);
    echo_p99.push_back(r.echo.p99_us);
    gq_med.push_back(r.get_queue.median_us);
    gq_p99.push_back(r.get_queue.p99_us);
    lt_med.push_back(r.list_topics.median_us);
    lt_p99.push_back(r.list_topics.p99_us);
    gq_ratio.push_back(r.get_queue.median_us / r.echo.median_us);
    lt_ratio.push_back(r.list_topics.median_us / r.echo.median_us);
    gq_p99_ratio.push_back(r.get_queue.p99_us / r.echo.p99_us);
    lt_p99_ratio.push_back(r.list_topics.p99_us / r.echo.p99_us);
    echo_rss.push_back(static_cast<double>(r.echo_rss_kib));
    hub_rss.push_back(static_cast<double>(r.hub_rss_kib));
  }
  fs::remove_all(dir);
  const char* us = "%.1f / %.1f / %.1f us";
  const char* x = "%.2fx / %.2fx / %.2fx";
  const char* kib = "%.0f / %.0f / %.0f KiB";
  std::printf("min / median / max over %d runs:\n", runs);
  std::printf("  echo        median %s, p99 %s\n", Spread(echo_med, us).c_str(),
              Spread(echo_p99, us).c_str());
  std::printf("  GetQueue    median %s, p99 %s, median/echo %s, p99/echo %s\n",
              Spread(gq_med, us).c_str(), Spread(gq_p99, us).c_str(), Spread(gq_ratio, x).c_str(),
              Spread(gq_p99_ratio, x).c_str());
  std::printf("  ListTopics  median %s, p99 %s, median/echo %s, p99/echo %s\n",
              Spread(lt_med, us).c_str(), Spread(lt_p99, us).c_str(), Spread(lt_ratio, x).c_str(),
              Spread(lt_p99_ratio, x).c_str());
  std::printf("  peak RSS    echo %s, pendrel %s\n", Spread(echo_rss, kib).c_str(),
              Spread(hub_rss, kib).c_str());
  return 0;
}
