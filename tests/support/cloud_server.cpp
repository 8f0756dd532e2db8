#include "tests/support/cloud_server.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "common/error.h"
#include "common/http_client.h"
#include "tests/support/source_path.h"

namespace pendrel::test {
namespace {

constexpr std::chrono::milliseconds kStartLimit{20000};  // node (and openssl) on a loaded machine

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
    throw common::Error("cloud_server.mjs printed no port: " + out);
  }
}

}  // namespace

CloudServer::CloudServer(CloudServerOptions options) : https_(options.https) {
  platform::SpawnOptions o;
  o.argv = {"node", SourcePath("tests/peers/cloud_server.mjs").string()};
  if (options.https) o.argv.push_back("--https");
  if (!options.redirect_to.empty()) {
    o.argv.push_back("--redirect-to");
    o.argv.push_back(options.redirect_to);
  }
  o.stdin_null = true;
  o.capture_stdout = true;
  process_ = platform::Spawn(o);
  port_ = ReadPort(process_.StdoutFd());
}

CloudServer::~CloudServer() { process_.Stop(std::chrono::milliseconds(2000)); }

std::string CloudServer::Base() const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

namespace {
std::string Exchange(const std::string& method, const std::string& url, const std::string& body, bool https) {
  if (https) throw common::Error("the controls of a self-signed server are not reachable");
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
}  // namespace

common::Json CloudServer::Requests() const {
  return common::Json::parse(Exchange("GET", Base() + "/__requests", "", https_));
}

void CloudServer::ClearRequests() { Exchange("DELETE", Base() + "/__requests", "", https_); }

void CloudServer::Control(const common::Json& values) {
  Exchange("POST", Base() + "/__control", values.dump(), https_);
}

common::Json CloudServer::RequestsTo(const std::string& path) const {
  common::Json out = common::Json::array();
  for (const auto& r : Requests()) {
    if (r["path"] == path) out.push_back(r);
  }
  return out;
}

}  // namespace pendrel::test
