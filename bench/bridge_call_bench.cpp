// Round trip of a small agent-bridge call against a plain WebSocket echo server, both
// driven by the same synchronous client over loopback: N sequential calls, each timed from
// the write of its frame to the read of its reply.
//   echo:   this program run with --echo, the asynchronous echo server in the shape of
//           Boost.Beast's own example (one listener, a session per connection on its own
//           strand, read then write then read), answering every frame with itself;
//   bridge: `pendrel --headless` over a private data folder holding two topics, answering
//           GetQueue (served by the bridge itself) and ListTopics (served by the hub).
// Each run starts both servers afresh and prints the median and 99th percentile of each
// side and the bridge/echo ratios of the medians and of the 99th percentiles; the summary
// gives min/median/max over the runs and each server's peak resident size (VmHWM).
//
//   bridge_call_bench [calls] [runs]   (default 10000 calls, 3 runs)
//   bridge_call_bench --echo           (the echo server; prints its port)
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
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

// Round trips of frame(i) for i in [0, calls), after the warm-up; check(reply) must hold.
Figures Measure(bench::WebSocket& ws, int calls, const std::function<std::string(int)>& frame,
                const std::function<bool(std::string_view)>& check) {
  std::vector<double> us;
  us.reserve(calls);
  beast::flat_buffer buf;
  for (int i = -kWarmUp; i < calls; ++i) {
    const std::string text = frame(i);
    const auto t0 = Clock::now();
    ws.write(asio::buffer(text));
    buf.clear();
    ws.read(buf);
    const auto t1 = Clock::now();
    const std::string_view reply(static_cast<const char*>(buf.data().data()), buf.size());
    if (!check(reply)) {
      std::fprintf(stderr, "unexpected reply: %.*s\n", static_cast<int>(reply.size()),
                   reply.data());
      std::exit(1);
    }
    if (i >= 0) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

std::string CallFrame(int i, const std::string& method, const std::string& topic) {
  std::string frame = R"({"call_id":")" + std::to_string(i) + R"(","method":")" + method + '"';
  if (!topic.empty()) frame += R"(,"params":{"topic_id":")" + topic + R"("})";
  return frame + "}";
}

// The reply to the call frame(i) names its call id and has no error.
std::function<bool(std::string_view)> IsReply() {
  return [](std::string_view reply) {
    return reply.starts_with(R"({"call_id":")") && reply.ends_with(R"(,"error":null})");
  };
}

struct EchoResult {
  Figures figures;
  long rss_kib = -1;
};

EchoResult EchoRun(const std::string& self, int calls) {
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
  EchoResult r;
  {
    asio::io_context io;
    bench::WebSocket ws(io);
    bench::Connect(ws, std::atoi(out.c_str()), "/");
    // The same frames as the bridge's GetQueue calls; the reply is the frame itself.
    std::string last;
    r.figures = Measure(
        ws, calls,
        [&](int i) { return last = CallFrame(i, "GetQueue", kTopicA); },
        [&](std::string_view reply) { return reply == last; });
    r.rss_kib = bench::PeakRssKiB(server.Pid());
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  }
  bench::StopHub(server);
  return r;
}

struct BridgeResult {
  Figures get_queue;
  Figures list_topics;
  long rss_kib = -1;
};

bool BridgeRun(const std::string& pendrel, int calls, const fs::path& dir, BridgeResult& r) {
  const fs::path work = dir / "work";
  fs::create_directories(work);
  nlohmann::ordered_json tool = {{"id", "bash"},
                                 {"name", "Bash"},
                                 {"command", "/bin/bash"},
                                 {"args", {"--norc", "--noprofile"}},
                                 {"enabled", true}};
  const int port = bench::WriteDataFolder(
      dir, nlohmann::ordered_json::array({tool}),
      nlohmann::ordered_json::array({bench::TopicRecord(kTopicA, "api", work, "bash", "cli"),
                                     bench::TopicRecord(kTopicB, "web", work, "bash", "cli")}));
  auto hub = bench::StartHub(pendrel, dir);
  if (!hub.Valid()) return false;
  bool ok = true;
  try {
    asio::io_context io;
    bench::WebSocket ws(io);
    bench::Connect(ws, port, bench::BridgeTarget());
    r.get_queue = Measure(
        ws, calls, [](int i) { return CallFrame(i, "GetQueue", kTopicA); }, IsReply());
    r.list_topics = Measure(
        ws, calls, [](int i) { return CallFrame(i, "ListTopics", ""); }, IsReply());
    r.rss_kib = bench::PeakRssKiB(hub.Pid());
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bridge client: %s\n", e.what());
    ok = false;
  }
  bench::StopHub(hub);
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
  const int calls = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 3;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  char tmpl[] = "/tmp/bridge_call_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  std::printf("%d sequential calls per side and run, %d runs\n", calls, runs);
  std::vector<double> echo_med, echo_p99, gq_med, gq_p99, lt_med, lt_p99, gq_ratio, lt_ratio,
      gq_p99_ratio, lt_p99_ratio;
  std::vector<double> echo_rss, hub_rss;
  for (int run = 0; run < runs; ++run) {
    const EchoResult echo = EchoRun(self, calls);
    BridgeResult bridge;
    if (!BridgeRun(PENDREL_BIN, calls, dir / ("run" + std::to_string(run)), bridge)) {
      fs::remove_all(dir);
      return 1;
    }
    std::printf(
        "run %d: echo %.1f/%.1f us, GetQueue %.1f/%.1f us (%.2fx/%.2fx), ListTopics %.1f/%.1f "
        "us (%.2fx/%.2fx)  [median/p99]; peak RSS echo %ld KiB, pendrel %ld KiB\n",
        run + 1, echo.figures.median_us, echo.figures.p99_us, bridge.get_queue.median_us,
        bridge.get_queue.p99_us, bridge.get_queue.median_us / echo.figures.median_us,
        bridge.get_queue.p99_us / echo.figures.p99_us, bridge.list_topics.median_us,
        bridge.list_topics.p99_us, bridge.list_topics.median_us / echo.figures.median_us,
        bridge.list_topics.p99_us / echo.figures.p99_us, echo.rss_kib, bridge.rss_kib);
    std::fflush(stdout);
    echo_med.push_back(echo.figures.median_us);
    echo_p99.push_back(echo.figures.p99_us);
    gq_med.push_back(bridge.get_queue.median_us);
    gq_p99.push_back(bridge.get_queue.p99_us);
    lt_med.push_back(bridge.list_topics.median_us);
    lt_p99.push_back(bridge.list_topics.p99_us);
    gq_ratio.push_back(bridge.get_queue.median_us / echo.figures.median_us);
    lt_ratio.push_back(bridge.list_topics.median_us / echo.figures.median_us);
    gq_p99_ratio.push_back(bridge.get_queue.p99_us / echo.figures.p99_us);
    lt_p99_ratio.push_back(bridge.list_topics.p99_us / echo.figures.p99_us);
    echo_rss.push_back(static_cast<double>(echo.rss_kib));
    hub_rss.push_back(static_cast<double>(bridge.rss_kib));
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
