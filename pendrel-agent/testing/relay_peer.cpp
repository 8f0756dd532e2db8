#include "pendrel-agent/testing/relay_peer.h"

#include <cstdlib>

#include <fmt/format.h>

#include "common/http_client.h"
#include "tests/support/test_support.h"
#include "test_paths.h"

namespace pagent::testing {

using namespace std::chrono_literals;

RelayPeer::RelayPeer(const RelayOptions& o) {
  std::vector<std::string> argv = {"node", std::string(PEERS_DIR) + "/relay/test_relay.mjs",
                                   "--agent-id", o.agent_id, "--key", o.key};
  if (!o.tls_cert.empty()) {
    argv.insert(argv.end(), {"--tls-cert", o.tls_cert, "--tls-key", o.tls_key});
    tls_ = true;
  }
  if (o.proxy) argv.insert(argv.end(), {"--proxy", "1"});
  if (!o.public_host.empty()) argv.insert(argv.end(), {"--public-host", o.public_host});
  child_ = std::make_unique<Child>(argv, std::vector<std::string>{});
  if (!child_->WaitForOut("\"ready\":true", 60s)) return;
  std::string out = child_->Stdout();
  common::Json ready = common::ParseJson(out.substr(0, out.find('\n')));
  port_ = ready.value("port", 0);
  proxy_port_ = ready.value("proxy_port", 0);
  control_port_ = ready.value("control_port", 0);
}

std::string RelayPeer::AuthURL() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

common::Json RelayPeer::Control(const common::Json& op) {
  static const common::http::Client client;
  common::http::Request req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/control", control_port_);
  req.body = op.dump();
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout = 30s;
  return common::ParseJson(client.Do(req).body);
}

bool MakeTestCertificates(const std::string& dir) {
  const std::string cmd = fmt::format(
      "cd '{0}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=pendrel-test-ca >/dev/null 2>&1 && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj /CN=relay.test >/dev/null 2>&1 && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:relay.test\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1",
      dir);
  return std::system(cmd.c_str()) == 0;
}

}  // namespace pagent::testing
