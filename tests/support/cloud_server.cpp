#include "tests/support/cloud_server.h"

#include <chrono>
#include <utility>
#include <vector>

#include "common/error.h"
#include "tests/support/node_server.h"

namespace pendrel::test {
CloudServer::CloudServer(CloudServerOptions options) : https_(options.https) {
  std::vector<std::string> args;
  if (options.https) args.push_back("--https");
  if (!options.redirect_to.empty()) {
    args.push_back("--redirect-to");
    args.push_back(options.redirect_to);
  }
  NodeServer server = StartNodeServer("tests/peers/cloud_server.mjs", args);
  process_ = std::move(server.process);
  port_ = server.port;
}

CloudServer::~CloudServer() { process_.Stop(std::chrono::milliseconds(2000)); }

std::string CloudServer::Base() const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

namespace {
std::string Exchange(const std::string& method, const std::string& url, const std::string& body, bool https) {
  if (https) throw common::Error("the controls of a self-signed server are not reachable");
  return ControlCall(method, url, body);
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
