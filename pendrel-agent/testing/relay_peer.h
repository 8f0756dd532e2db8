#pragma once
// Tests only: the node test relay (tests/peers/relay/test_relay.mjs) as a child process,
// driven through its POST /control hooks.

#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "pendrel-agent/testing/child.h"

namespace pagent::testing {

struct RelayOptions {
  std::string agent_id = "a1";
  std::string key = "k1";
  std::string tls_cert, tls_key;  // both set: wss
  bool proxy = false;
  std::string public_host;  // the host name in relay_url (default 127.0.0.1)
};

class RelayPeer {
 public:
  explicit RelayPeer(const RelayOptions& options = {});
  bool Ready() const { return port_ > 0; }
  int Port() const { return port_; }
  int ProxyPort() const { return proxy_port_; }
  int ControlPort() const { return control_port_; }
  std::string AuthURL() const;  // http(s)://127.0.0.1:port
  common::Json Control(const common::Json& op);
  common::Json State() { return Control({{"op", "state"}}); }
  Child& Process() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
  bool tls_ = false;
  int port_ = 0;
  int proxy_port_ = 0;
  int control_port_ = 0;
};

// A private CA and a server certificate for 127.0.0.1, localhost and relay.test, made with
// the openssl command in dir: ca.pem, server.pem, server.key.
bool MakeTestCertificates(const std::string& dir);

}  // namespace pagent::testing
