#pragma once
// The stand-in cloud configuration service for tests: node tests/peers/cloud_server.mjs on
// 127.0.0.1 at a port of its own choosing (its endpoints and controls are listed at the top
// of the script).
//
//   CloudServer cloud;
//   client->Register(cloud.Base(), "me", "pw", "Me", "");
//   cloud.Control({{"expiresIn", 31}});           // lifetime of the next access tokens
//   common::Json seen = cloud.Requests();          // [{method, path, headers, body}, ...]
//
// Not thread-safe; the destructor stops the server.

#include <string>

#include "common/json.h"
#include "pendrel/platform/process.h"

namespace pendrel::test {

struct CloudServerOptions {
  bool https = false;        // a self-signed certificate
  std::string redirect_to;  // answer everything with 307 to this base
};

class CloudServer {
 public:
  explicit CloudServer(CloudServerOptions options = {});
  ~CloudServer();
  CloudServer(const CloudServer&) = delete;
  CloudServer& operator=(const CloudServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for a self-signed server).
  std::string Base() const;
  common::Json Requests() const;
  void ClearRequests();
  // Merges the members into the server's controls (expiresIn, refreshDelayMs, omitUser, next).
  void Control(const common::Json& values);
  // The requests to path (exact, query included), in order.
  common::Json RequestsTo(const std::string& path) const;

 private:
  platform::Process process_;
  int port_ = 0;
  bool https_ = false;
};

}  // namespace pendrel::test
