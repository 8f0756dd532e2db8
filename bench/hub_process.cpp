#include "bench/hub_process.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core.hpp>

extern char** environ;

namespace bench {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kHubStartTimeout = std::chrono::seconds(60);
constexpr auto kHubStopTimeout = std::chrono::seconds(30);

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

}  // namespace

int FreePort() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

nlohmann::ordered_json TopicRecord(const std::string& id, const std::string& name,
                                   const fs::path& work, const std::string& tool_id,
                                   const std::string& session_type) {
  return {{"id", id},
          {"name", name},
          {"description", ""},
          {"workDir", work.string()},
          {"toolId", tool_id},
          {"mode", "simple"},
          {"sessionType", session_type},
          {"hookCreated", true},
          {"createdAt", "2026-01-02T15:04:05+08:00"},
          {"updatedAt", "2026-01-02T15:04:05+08:00"}};
}

int WriteDataFolder(const fs::path& dir, const nlohmann::ordered_json& tools,
                    const nlohmann::ordered_json& topics) {
  const fs::path data = dir / "appdata" / "Pendrel";
  const int port = FreePort();
  WriteFile(data / "agent_token.txt", kBridgeToken);
  WriteFile(data / "settings.json",
            nlohmann::ordered_json{{"bridgePort", port}, {"tools", tools}}.dump(2));
  WriteFile(data / "topics.json", topics.dump(2));
  return port;
}

pendrel::platform::Process StartHub(const std::string& pendrel, const fs::path& dir) {
  fs::create_directories(dir / "tmp");
  pendrel::platform::SpawnOptions o;
  o.argv = {pendrel, "--headless"};
  o.env = HubEnv(dir);
  o.cwd = dir.string();
  o.stdin_null = true;
  o.capture_stdout = true;
  auto hub = pendrel::platform::Spawn(o);
  if (!WaitStarted(hub.StdoutFd())) {
    std::fprintf(stderr, "pendrel --headless did not start\n");
    StopHub(hub);
    return {};
  }
  return hub;
}

void StopHub(pendrel::platform::Process& hub) {
  if (!hub.Valid()) return;
  kill(hub.Pid(), SIGTERM);
  hub.WaitFor(kHubStopTimeout);
}

void Connect(WebSocket& ws, int port, const std::string& target) {
  ws.read_message_max(64 * 1024 * 1024);
  ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1:" + std::to_string(port), target);
}

std::string BridgeTarget() { return std::string("/internal/ws?local_token=") + kBridgeToken; }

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

long PeakRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace bench
