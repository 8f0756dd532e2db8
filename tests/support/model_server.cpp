#include "tests/support/model_server.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "common/error.h"
#include "common/http_client.h"
#include "tests/support/source_path.h"

namespace pendrel::test {

namespace {

constexpr std::chrono::milliseconds kStartLimit{20000};  // node under a loaded sanitizer run

// The first line the server prints: its port.
int ReadPort(int fd) {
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
    throw common::Error("the stand-in server printed no port: " + out);
  }
}

common::http::Response Call(const std::string& method, const std::string& url) {
  common::http::Request r;
  r.method = method;
  r.url = url;
  const auto response = common::http::Client().Do(r);
  if (response.status != 200) {
    throw common::Error(method + " " + url + ": HTTP " + std::to_string(response.status));
  }
  return response;
}

}  // namespace

ModelServer::ModelServer(const std::string& script) {
  platform::SpawnOptions o;
  o.argv = {"node", SourcePath(script).string()};
  o.stdin_null = true;
  o.capture_stdout = true;
  process_ = platform::Spawn(o);
  port_ = ReadPort(process_.StdoutFd());
}

ModelServer::~ModelServer() { process_.Stop(std::chrono::milliseconds(2000)); }

std::string ModelServer::Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ModelServer::Base(const std::string& scenario) const {
  return Base() + "/s/" + scenario;
}

std::string ModelServer::ListBase(const std::string& scenario) const {
  return Base() + "/l/" + scenario;
}

common::Json ModelServer::Requests() const {
  return common::Json::parse(Call("GET", Base() + "/__requests").body);
}

void ModelServer::ClearRequests() { Call("DELETE", Base() + "/__requests"); }

}  // namespace pendrel::test
