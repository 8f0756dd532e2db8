#include "pendrel-agent/health/server.h"

#include <atomic>
#include <optional>
#include <thread>
#include <utility>  // before asio: its awaitable.hpp uses std::exchange

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/encoding.h"
#include "common/json.h"
#include "pendrel-agent/config/selflog.h"
#include "pendrel-agent/crypto/handshake.h"
#include "pendrel-agent/crypto/keys.h"

namespace pagent::health {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using config::Log;

namespace {

// A request must arrive whole within this time and size; the two paths need no body.
constexpr std::chrono::seconds kRequestTimeout{10};
constexpr std::size_t kMaxRequestBytes = 16 * 1024;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  int port;
  std::string agent_id;
  std::function<bool()> is_connected;
  std::string public_key;
  net::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::thread io;
  std::atomic<int> bound{0};

  http::response<http::string_body> Answer(const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.keep_alive(false);
    res.set(http::field::content_type, "application/json");
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    if (path == "/health") {
      common::Json body = {{"agent_id", agent_id},
                           {"relay_connected", is_connected ? is_connected() : false},
                           {"status", "ok"}};
      res.body() = common::Dump(body, {.indent = -1, .escape_html = false}) + "\n";
    } else if (path == "/e2e/fingerprint") {
      res.set(http::field::access_control_allow_origin, "*");
      if (public_key.empty()) {
        res.result(http::status::service_unavailable);
        res.body() = "{\"error\":\"static key not initialized\"}\n";
      } else {
        common::Json body = {
            {"agent_id", agent_id},
            {"algorithm",
             fmt::format("X25519 + XChaCha20-Poly1305 (v{})", crypto::kProtocolVersion)},
            {"fingerprint", crypto::Fingerprint(public_key)},
            {"pubkey_b64", common::Base64Encode(public_key)}};
        res.body() = common::Dump(body, {.indent = -1, .escape_html = false}) + "\n";
      }
    } else {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "404 page not found\n";
    }
    res.prepare_payload();
    return res;
  }

  net::awaitable<void> Serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestBytes);
    parser.body_limit(kMaxRequestBytes);
    stream.expires_after(kRequestTimeout);
    try {
      co_await http::async_read(stream, buf, parser, net::use_awaitable);
      auto res = Answer(parser.get());
      co_await http::async_write(stream, res, net::use_awaitable);
    } catch (const std::exception&) {
      // A slow, oversized or broken request: the connection is simply dropped.
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  net::awaitable<void> Accept() {
    for (;;) {
      tcp::socket s = co_await acceptor->async_accept(net::use_awaitable);
      net::co_spawn(ioc, Serve(std::move(s)), net::detached);
    }
  }
};

Server::Server(int port, std::string agent_id, std::function<bool()> is_connected,
               std::string public_key)
    : impl_(std::make_shared<Impl>()) {
  impl_->port = port;
  impl_->agent_id = std::move(agent_id);
  impl_->is_connected = std::move(is_connected);
  impl_->public_key = std::move(public_key);
}

Server::~Server() {
  impl_->ioc.stop();
  if (impl_->io.joinable()) impl_->io.join();
}

void Server::Start() {
  const std::string addr = fmt::format(":{}", impl_->port);
  Log("[health] listening on {}", addr);
  try {
    tcp::acceptor a(impl_->ioc);
    tcp::endpoint ep(net::ip::address_v6::any(), static_cast<unsigned short>(impl_->port));
    a.open(ep.protocol());
    a.set_option(net::ip::v6_only(false));
    a.set_option(net::socket_base::reuse_address(true));
    a.bind(ep);
    a.listen();
    impl_->bound = a.local_endpoint().port();
    impl_->acceptor.emplace(std::move(a));
  } catch (const std::exception& e) {
    Log("[health] server error: listen tcp {}: {}", addr, e.what());
    return;
  }
  net::co_spawn(impl_->ioc, impl_->Accept(), [](std::exception_ptr) {});
  impl_->io = std::thread([impl = impl_] { impl->ioc.run(); });
}

int Server::BoundPort() const { return impl_->bound; }

}  // namespace pagent::health
