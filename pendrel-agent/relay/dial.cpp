#include "pendrel-agent/relay/dial.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "common/encoding.h"
#include "common/error.h"

namespace pagent::relay {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

bool IsLoopback(const std::string& host) {
  std::string h = Lower(host);
  return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

bool NoProxyMatches(const WsURL& url) {
  std::string list = Env("NO_PROXY", "no_proxy");
  std::string host = Lower(url.host);
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find(',', pos);
    std::string entry = Lower(list.substr(pos, end == std::string::npos ? end : end - pos));
    pos = end == std::string::npos ? list.size() + 1 : end + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entry_port;
    std::size_t colon = entry.rfind(':');
    if (colon != std::string::npos && entry.find(']') == std::string::npos &&
        entry.find(':') == colon) {
      entry_port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    if (!entry_port.empty() && entry_port != url.port) continue;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (host == entry || (host.size() > entry.size() &&
                          host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
                          host[host.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

struct ProxyURL {
  std::string host, port, auth;  // auth: "user:pass" decoded, or empty
};

ProxyURL ParseProxy(const std::string& text) {
  std::string rest = text;
  std::size_t sep = rest.find("://");
  if (sep != std::string::npos) rest = rest.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  ProxyURL p;
  std::size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    p.auth = PercentDecode(rest.substr(0, at));
    rest = rest.substr(at + 1);
  }
  std::size_t colon = rest.rfind(':');
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    p.host = rest.substr(1, close - 1);
    p.port = colon != std::string::npos && colon > close ? rest.substr(colon + 1) : "8080";
  } else {
    p.host = rest.substr(0, colon);
    p.port = colon != std::string::npos ? rest.substr(colon + 1) : "8080";
  }
  if (p.host.empty()) throw common::Error("relay: invalid proxy address");
  return p;
}

std::string Authority(const WsURL& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return host + ":" + url.port;
}

// The tunnel through an HTTP proxy: CONNECT, then a 200 reply; the stream then carries
// the relay's own bytes.
net::awaitable<void> Tunnel(beast::tcp_stream& stream, const WsURL& url, const ProxyURL& proxy) {
  http::request<http::empty_body> req{http::verb::connect, Authority(url), 11};
  req.set(http::field::host, Authority(url));
  if (!proxy.auth.empty())
    req.set(http::field::proxy_authorization, "Basic " + common::Base64Encode(proxy.auth));
  co_await http::async_write(stream, req, net::use_awaitable);
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a reply to CONNECT has no body
  co_await http::async_read_header(stream, buf, parser, net::use_awaitable);
  if (parser.get().result_int() != 200)
    throw common::Error(fmt::format("proxy CONNECT refused: HTTP {}", parser.get().result_int()));
  if (buf.size() != 0) throw common::Error("proxy CONNECT: unexpected bytes after the reply");
}

template <typename Ws>
void SetUpgradeOptions(Ws& ws) {
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = websocket::stream_base::none();  // the dial's deadline covers it
  opt.idle_timeout = websocket::stream_base::none();        // the ping task owns the idle limit
  opt.keep_alive_pings = false;
  ws.set_option(opt);
  ws.read_message_max(0);  // no limit here: the reader discards oversized messages itself
  ws.auto_fragment(false);
}

}  // namespace

WsURL ParseWsURL(const std::string& url) {
  WsURL u;
  std::size_t sep = url.find("://");
  if (sep == std::string::npos) throw common::Error("relay: invalid URL: missing scheme");
  std::string scheme = Lower(url.substr(0, sep));
  if (scheme == "wss" || scheme == "https") {
    u.tls = true;
  } else if (scheme != "ws" && scheme != "http") {
    throw common::Error(fmt::format("relay: invalid URL: unsupported scheme \"{}\"", scheme));
  }
  std::string rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  std::size_t end = rest.find_first_of("/?");
  std::string authority = rest.substr(0, end);
  u.target = end == std::string::npos ? "/" : rest.substr(end);
  if (u.target.front() == '?') u.target.insert(0, "/");
  authority = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
  std::size_t colon = authority.rfind(':');
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) throw common::Error("relay: invalid URL: bad IPv6 host");
    u.host = authority.substr(1, close - 1);
    if (colon != std::string::npos && colon > close) u.port = authority.substr(colon + 1);
  } else {
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = authority.substr(colon + 1);
  }
  if (u.host.empty()) throw common::Error("relay: invalid URL: no host");
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  if (!std::all_of(u.port.begin(), u.port.end(), [](unsigned char c) { return std::isdigit(c); }))
    throw common::Error("relay: invalid URL: bad port");
  return u;
}

std::string WithQueryParam(const std::string& url, const std::string& name,
                           const std::string& value) {
  std::size_t hash = url.find('#');
  std::string base = url.substr(0, hash);
  std::size_t q = base.find('?');
  std::multimap<std::string, std::string> params;
  if (q != std::string::npos) {
    std::string query = base.substr(q + 1);
    base = base.substr(0, q);
    std::size_t pos = 0;
    while (pos < query.size()) {
      std::size_t amp = query.find('&', pos);
      std::string part = query.substr(pos, amp == std::string::npos ? amp : amp - pos);
      pos = amp == std::string::npos ? query.size() : amp + 1;
      if (part.empty()) continue;
      std::size_t eq = part.find('=');
      params.emplace(PercentDecode(part.substr(0, eq)),
                     eq == std::string::npos ? "" : PercentDecode(part.substr(eq + 1)));
    }
  }
  params.erase(name);
  params.emplace(name, value);
  std::string out = base + "?";
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) out += "&";
    first = false;
    out += PercentEncode(k) + "=" + PercentEncode(v);
  }
  return out;
}

std::string ProxyFor(const WsURL& url) {
  if (IsLoopback(url.host) || NoProxyMatches(url)) return "";
  return url.tls ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
}

net::awaitable<DialedWs> Dial(const WsURL& url, net::ssl::context& tls_ctx,
                              std::chrono::steady_clock::duration timeout) {
  auto ex = co_await net::this_coro::executor;
  const std::string proxy_text = ProxyFor(url);
  std::optional<ProxyURL> proxy;
  if (!proxy_text.empty()) proxy = ParseProxy(proxy_text);
  const std::string& host = proxy ? proxy->host : url.host;
  const std::string& port = proxy ? proxy->port : url.port;

  beast::tcp_stream stream(ex);
  stream.expires_after(timeout);
  tcp::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(host, port, net::use_awaitable);
  co_await stream.async_connect(results, net::use_awaitable);
  stream.socket().set_option(tcp::no_delay(true));
  if (proxy) co_await Tunnel(stream, url, *proxy);

  const std::string host_header = Authority(url);
  DialedWs out;
  if (!url.tls) {
    out.plain = std::make_unique<PlainWs>(std::move(stream));
    SetUpgradeOptions(*out.plain);
    co_await out.plain->async_handshake(host_header, url.target, net::use_awaitable);
    beast::get_lowest_layer(*out.plain).expires_never();
    co_return out;
  }
  out.tls = std::make_unique<TlsWs>(std::move(stream), tls_ctx);
  auto& ssl = out.tls->next_layer();
  if (!SSL_set_tlsext_host_name(ssl.native_handle(), url.host.c_str()))
    throw common::Error("relay: TLS: cannot set the server name");
  ssl.set_verify_mode(net::ssl::verify_peer);
  ssl.set_verify_callback(net::ssl::host_name_verification(url.host));
  co_await ssl.async_handshake(net::ssl::stream_base::client, net::use_awaitable);
  SetUpgradeOptions(*out.tls);
  co_await out.tls->async_handshake(host_header, url.target, net::use_awaitable);
  beast::get_lowest_layer(*out.tls).expires_never();
  co_return out;
}

}  // namespace pagent::relay
