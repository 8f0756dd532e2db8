#include "tests/support/model_server.h"

#include <chrono>
#include <utility>

#include "tests/support/node_server.h"

namespace pendrel::test {

ModelServer::ModelServer(const std::string& script) {
  NodeServer server = StartNodeServer(script);
  process_ = std::move(server.process);
  port_ = server.port;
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
  return common::Json::parse(ControlCall("GET", Base() + "/__requests"));
}

void ModelServer::ClearRequests() { ControlCall("DELETE", Base() + "/__requests"); }

}  // namespace pendrel::test
