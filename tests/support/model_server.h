#pragma once
// The stand-in model and search services for tests: node tests/peers/model_server.mjs on
// 127.0.0.1 at a port of its own choosing, with its record of the requests it got.
//
//   ModelServer models;
//   provider.host = models.Base() + "/v1";        // model id "tool", "gpt-4o+cut", ...
//   ... run the code under test ...
//   common::Json seen = models.Requests();        // [{method, path, headers, body}, ...]
//
// The scenarios (picked by model id, search query or a path prefix) are listed
// at the top of model_server.mjs. Not thread-safe; the destructor stops the server.

#include <string>

#include "common/json.h"
#include "pendrel/platform/process.h"

namespace pendrel::test {

class ModelServer {
 public:
  // Starts the server and waits for its port; throws common::Error when it does not come up.
  // script: a stand-in of the same shape below the source tree (the port printed first,
  // GET/DELETE /__requests), such as tests/peers/claude_api_server.mjs.
  explicit ModelServer(const std::string& script = "tests/peers/model_server.mjs");
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string Base() const;
  // Base() with the "/s/<scenario>" prefix that picks the scenario of every request.
  std::string Base(const std::string& scenario) const;
  // Base() with the "/l/<scenario>" prefix that picks the scenario of the model lists only.
  std::string ListBase(const std::string& scenario) const;
  // The requests recorded so far, oldest first.
  common::Json Requests() const;
  void ClearRequests();

 private:
  platform::Process process_;
  int port_ = 0;
};

}  // namespace pendrel::test
