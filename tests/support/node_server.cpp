#include "tests/support/node_server.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "common/error.h"
#include "common/http_client.h"
#include "tests/support/source_path.h"

namespace pendrel::test {
namespace {

constexpr std::chrono::milliseconds kStartLimit{20000};  // node (and openssl) on a loaded machine

int ReadPort(int fd, const std::string& script) {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  std::string out;
  while (out.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  try {
    return std::stoi(out);
  } catch (const std::exception&) {
    throw common::Error(script + " printed no port: " + out);
  }
}

}  // namespace

NodeServer StartNodeServer(const std::string& script, const std::vector<std::string>& args) {
  platform::SpawnOptions o;
  o.argv = {"node", SourcePath(script).string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdin_null = true;
  o.capture_stdout = true;
  NodeServer server;
  server.process = platform::Spawn(o);
  server.port = ReadPort(server.process.StdoutFd(), script);
  return server;
}

std::string ControlCall(const std::string& method, const std::string& url, const std::string& body) {
  common::http::Request r;
  r.method = method;
  r.url = url;
  r.body = body;
  const auto response = common::http::Client().Do(r);
  if (response.status != 200) {
    throw common::Error(method + " " + url + ": HTTP " + std::to_string(response.status));
  }
  return response.body;
}

}  // namespace pendrel::test
