#pragma once
// Opening a WebSocket to the relay: ws or wss (system CAs, SSL_CERT_FILE honoured, host
// name verified), directly or through an HTTP CONNECT tunnel taken from HTTPS_PROXY or
// HTTP_PROXY unless NO_PROXY or a loopback host says otherwise. Runs on the caller's
// io_context as a coroutine; the whole dial has one deadline.

#include <chrono>
#include <optional>
#include <utility>  // before asio: its awaitable.hpp uses std::exchange
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

namespace pagent::relay {

using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWs =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

struct WsURL {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query
};
// Parses a ws:// or wss:// URL. Throws common::Error ("relay: invalid URL: ...").
WsURL ParseWsURL(const std::string& url);
// url with the query parameter name=value (URL-encoded) added, replacing one of that
// name; the query is written anew sorted by name.
std::string WithQueryParam(const std::string& url, const std::string& name,
                           const std::string& value);

// The proxy for a URL ("" for none): HTTPS_PROXY/https_proxy for wss, HTTP_PROXY/
// http_proxy for ws; never for a loopback host or one NO_PROXY lists.
std::string ProxyFor(const WsURL& url);

// One of the two stream kinds, after the upgrade.
struct DialedWs {
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
};

// Resolves, connects (through the proxy when there is one), does TLS and the upgrade.
// Throws boost::system::system_error or common::Error with a text that holds no query.
boost::asio::awaitable<DialedWs> Dial(const WsURL& url, boost::asio::ssl::context& tls_ctx,
                                      std::chrono::steady_clock::duration timeout);

}  // namespace pagent::relay
