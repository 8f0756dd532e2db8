// Terminal output through the hub to one WebSocket client: `pendrel --headless` runs a
// topic whose tool cats the lines workload (bench_util.h) and a Beast client on the agent
// bridge reads the topic's "session:output" events, against a plain forkpty read loop of
// the same command, in the same run. The client alone is measured too (a loopback server
// in this process sending the same frames as fast as it can), so it is known not to be the
// bottleneck. With --ttyd, ttyd runs the same command for the same client as well
// (bench/ttyd_compare.sh builds it). Each side: min/median/max of the rounds and the peak
// resident set of its process (the plain loop's own, pendrel's and ttyd's VmHWM).
//
//   terminal_bridge_bench [MiB] [--ttyd PATH]      (default 256 MiB per run)
#include <signal.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/bench_util.h"
#include "common/encoding.h"
#include "common/json.h"
#include "common/random.h"
#include "pendrel/platform/process.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

constexpr int kRounds = 3;
constexpr const char* kTopicId = "3f2a9c1e-7b4d-4e8a-9c2b-1d5e6f7a8b9c";
constexpr std::string_view kExitNotice = "\r\n[进程已退出]\r\n";
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
constexpr auto kStartTimeout = std::chrono::seconds(60);

// Standard base64 decoded length and bytes, table-driven: the client must outrun the hub.
class Base64Counter {
 public:
  Base64Counter() {
    table_.fill(-1);
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      table_[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    }
  }
  // Decodes text into out (reused); returns false on a bad character.
  bool Decode(std::string_view text, std::string& out) const {
    out.resize(text.size() / 4 * 3);
    std::size_t o = 0;
    for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
      const int a = table_[static_cast<unsigned char>(text[i])];
      const int b = table_[static_cast<unsigned char>(text[i + 1])];
      if (a < 0 || b < 0) return false;
      out[o++] = static_cast<char>(a << 2 | b >> 4);
      if (text[i + 2] == '=') break;
      const int c = table_[static_cast<unsigned char>(text[i + 2])];
      if (c < 0) return false;
      out[o++] = static_cast<char>((b & 15) << 4 | c >> 2);
      if (text[i + 3] == '=') break;
      const int d = table_[static_cast<unsigned char>(text[i + 3])];
      if (d < 0) return false;
      out[o++] = static_cast<char>((c & 3) << 6 | d);
    }
    out.resize(o);
    return true;
  }

 private:
  std::array<int, 256> table_;
};

// What the client took from one connection.
struct Received {
  long long bytes = 0;
  std::string tail;  // the last bytes of the output, to strip the hub's exit notice
  bool stopped = false;
};

// Reads the bridge's frames: output of the topic is decoded and counted, and the topic's
// "stopped" state ends the read. Frames are looked at by hand: a JSON parser over megabytes
// of base64 would make the client the bottleneck.
void ReadBridge(websocket::stream<tcp::socket>& ws, Received& got) {
  const Base64Counter b64;
  beast::flat_buffer buffer;
  std::string decoded;
  const std::string topic = std::string(R"("topic_id":")") + kTopicId + '"';
  while (!got.stopped) {
    buffer.clear();
    ws.read(buffer);
    const std::string_view frame(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (frame.find(topic) == std::string_view::npos) continue;
    if (frame.starts_with(R"({"event":"session:output")")) {
      const std::size_t at = frame.find(R"("data":")");
      if (at == std::string_view::npos) continue;
      const std::size_t begin = at + 8;
      const std::size_t end = frame.find('"', begin);
      if (!b64.Decode(frame.substr(begin, end - begin), decoded)) std::abort();
      got.bytes += static_cast<long long>(decoded.size());
      got.tail = (got.tail + decoded).substr(
          std::max<std::size_t>(got.tail.size() + decoded.size(), 64) - 64);
    } else if (frame.starts_with(R"({"event":"session:state")") &&
               frame.find(R"("state":"stopped")") != std::string_view::npos) {
      got.stopped = true;
    }
  }
}

// Connects to ws://127.0.0.1:port/path, retrying until the deadline while nobody listens.
void Connect(websocket::stream<tcp::socket>& ws, int port, const std::string& path,
             const std::string& subprotocol) {
  const auto deadline = bench::Clock::now() + kStartTimeout;
  for (;;) {
    beast::error_code ec;
    ws.next_layer().close(ec);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                            ec);
    if (!ec) break;
    if (bench::Clock::now() > deadline) throw std::runtime_error("nobody listens on the port");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.read_message_max(kMaxMessageBytes);
  if (!subprotocol.empty()) {
    ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, subprotocol);
    }));
  }
  ws.handshake("127.0.0.1:" + std::to_string(port), path);
}

long VmHwmKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

int FreePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A private data folder whose one topic runs command in /bin/sh.
void WriteHubData(const fs::path& root, int port, const std::string& token,
                  const std::string& command) {
  const fs::path data = root / "appdata" / "Pendrel";
  WriteFile(data / "agent_token.txt", token);
  std::string quoted = common::DumpCompact(common::Json(command));
  WriteFile(data / "settings.json", R"({"bridgePort": )" + std::to_string(port) +
                                        R"(, "tools": [{"id": "bench", "name": "Bench", "command": "/bin/sh", "args": ["-c", )" +
                                        quoted + R"(], "enabled": true}]})");
  fs::create_directories(root / "work");
  WriteFile(data / "topics.json",
            std::string(R"([{"id": ")") + kTopicId + R"(", "name": "bench", "description": "", "workDir": )" +
                common::DumpCompact(common::Json((root / "work").string())) +
                R"(, "toolId": "bench", "mode": "simple", "sessionType": "cli", "hookCreated": true,)"
                R"( "createdAt": "2026-01-02T15:04:05+08:00", "updatedAt": "2026-01-02T15:04:05+08:00"}])");
}

void StopProcess(pendrel::platform::Process& p) {
  ::kill(p.Pid(), SIGTERM);
  (void)p.WaitFor(std::chrono::seconds(30));
}

bench::Run HubRun(const fs::path& root, const std::string& command, const std::string& pendrel) {
  const int port = FreePort();
  const std::string token = common::RandomHex(32);
  fs::remove_all(root);
  WriteHubData(root, port, token, command);
  fs::create_directories(root / "tmp");
  pendrel::platform::SpawnOptions o;
  o.argv = {pendrel, "--headless"};
  o.env = {"APPDATA=" + (root / "appdata").string(), "HOME=" + root.string(),
           "TMPDIR=" + (root / "tmp").string(), "PATH=/usr/bin:/bin"};
  o.cwd = root.string();
  o.stdin_null = true;
  o.capture_stdout = true;  // its two start lines fit the pipe
  pendrel::platform::Process hub = pendrel::platform::Spawn(o);
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  Connect(ws, port, "/internal/ws?local_token=" + token, "");
  ws.text(true);
  const auto begin = bench::Clock::now();
  ws.write(asio::buffer(std::string(R"({"call_id":"s","method":"StartSession","params":{"topic_id":")") +
                        kTopicId + R"("}})"));
  Received got;
  ReadBridge(ws, got);
  const double secs = std::chrono::duration<double>(bench::Clock::now() - begin).count();
  if (got.tail.ends_with(kExitNotice)) got.bytes -= static_cast<long long>(kExitNotice.size());
  const long rss = VmHwmKiB(hub.Pid());
  beast::error_code ec;
  ws.next_layer().close(ec);
  StopProcess(hub);
  return {static_cast<double>(got.bytes) / secs, got.bytes, rss};
}

// ttyd's protocol: subprotocol "tty", the size message first, then binary frames of
// '0' and terminal bytes; ttyd closes the connection once the command has ended.
bench::Run TtydRun(const std::string& ttyd, const std::string& command) {
  const int port = FreePort();
  pendrel::platform::SpawnOptions o;
  o.argv = {ttyd, "-p", std::to_string(port), "-i", "127.0.0.1", "-o", "-d", "0", "/bin/sh", "-c", command};
  o.stdin_null = true;
  pendrel::platform::Process server = pendrel::platform::Spawn(o);
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  Connect(ws, port, "/ws", "tty");
  const auto begin = bench::Clock::now();
  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"AuthToken":"","columns":220,"rows":50})")));
  long long bytes = 0;
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    buffer.clear();
    ws.read(buffer, ec);
    if (ec) break;
    const std::string_view frame(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (!frame.empty() && frame[0] == '0') bytes += static_cast<long long>(frame.size() - 1);
  }
  const double secs = std::chrono::duration<double>(bench::Clock::now() - begin).count();
  const long rss = VmHwmKiB(server.Pid());
  StopProcess(server);
  return {static_cast<double>(bytes) / secs, bytes, rss};
}

// The client alone: a loopback server sends the frames a merged stream of this many bytes
// makes (64 KiB of output per frame) and the client reads them as it reads the hub.
bench::Run ClientAlone(long long bytes) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  constexpr std::size_t kFrameOutput = 64 * 1024;
  const std::string chunk = bench::MakeWorkload(false).substr(0, kFrameOutput);
  const std::string frame = std::string(R"({"event":"session:output","topic_id":")") + kTopicId +
                            R"(","data":")" + common::Base64Encode(chunk) + R"("})";
  const std::string stopped =
      std::string(R"({"event":"session:state","topic_id":")") + kTopicId + R"(","state":"stopped"})";
  std::thread server([&] {
    websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.accept();
    ws.text(true);
    for (long long sent = 0; sent < bytes; sent += static_cast<long long>(chunk.size())) {
      ws.write(asio::buffer(frame));
    }
    ws.write(asio::buffer(stopped));  // the client stops reading here: no close handshake
  });
  asio::io_context client_io;
  websocket::stream<tcp::socket> ws(client_io);
  Connect(ws, port, "/", "");
  const auto begin = bench::Clock::now();
  Received got;
  ReadBridge(ws, got);
  const double secs = std::chrono::duration<double>(bench::Clock::now() - begin).count();
  server.join();
  return {static_cast<double>(got.bytes) / secs, got.bytes, 0};
}

}  // namespace

int main(int argc, char** argv) {
  long long mib = 256;
  std::string ttyd;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--ttyd" && i + 1 < argc) {
      ttyd = argv[++i];
    } else {
      mib = std::atoll(argv[i]);
    }
  }
  const fs::path root = fs::temp_directory_path() / ("bridge-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  const std::string workload = bench::MakeWorkload(false);
  const std::string file = (root / "lines.txt").string();
  std::ofstream(file, std::ios::binary) << workload;
  const int copies = static_cast<int>(
      std::max<long long>(1, mib * 1024 * 1024 / static_cast<long long>(workload.size())));
  const long long expected = bench::TerminalBytes(workload, copies);
  const std::string command = bench::CatCommand(file, copies);
  const std::vector<std::string> argv_plain = {"/bin/sh", "-c", command};

  std::vector<bench::Run> plain, hub, tty, client;
  bool lost = false;
  auto check = [&](const char* side, const bench::Run& r) {
    if (r.received == expected) return;
    std::fprintf(stderr, "%s got %lld of %lld bytes\n", side, r.received, expected);
    lost = true;
  };
  for (int i = 0; i < kRounds; ++i) {
    plain.push_back(bench::InChild([&] { return bench::PlainLoop(argv_plain); }));
    check("plain", plain.back());
    hub.push_back(HubRun(root / "hub", command, PENDREL_BIN));
    check("pendrel", hub.back());
    if (!ttyd.empty()) {
      tty.push_back(TtydRun(ttyd, command));
      // ttyd may close the connection before the last output of the ended command has
      // gone out; that is its own behaviour, reported but not a failure of this bench.
      if (tty.back().received != expected) {
        std::fprintf(stderr, "ttyd delivered %lld of %lld bytes\n", tty.back().received, expected);
      }
    }
    client.push_back(ClientAlone(expected));
  }
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  std::printf("workload lines: %lld bytes per run, %d rounds\n", expected, kRounds);
  bench::PrintSide("plain forkpty read loop", plain);
  bench::PrintSide("pendrel --headless -> bridge client", hub);
  if (!tty.empty()) bench::PrintSide("ttyd -> same client", tty);
  bench::PrintSide("client alone (loopback frames)", client);
  std::printf("  client process peak RSS %ld KiB\n", self.ru_maxrss);
  std::printf("  ratio of medians pendrel/plain: %.3f\n",
              bench::MedianRate(hub) / bench::MedianRate(plain));
  if (!tty.empty()) {
    std::printf("  ratio of medians ttyd/plain:    %.3f\n",
                bench::MedianRate(tty) / bench::MedianRate(plain));
    std::printf("  ratio of medians pendrel/ttyd:  %.3f\n",
                bench::MedianRate(hub) / bench::MedianRate(tty));
  }
  fs::remove_all(root);
  if (lost) {
    std::printf("FAILED: output was lost in at least one run\n");
    return 1;
  }
  return 0;
}
