#pragma once
// Test-only: an HTTP server on 127.0.0.1 that records every request and answers each one
// from a handler (status and body), or accepts the request and never answers (a stalled
// peer). One connection at a time, closed after its answer. Header-only; the server runs
// on a thread of its own until destroyed.

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace pendrel::test {

struct SeenHttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // The header's value, empty when absent.
  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpReply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool stall = false;  // read the request, then never answer
};

class HttpReplayServer {
 public:
  using Handler = std::function<HttpReply(const SeenHttpRequest&)>;

  explicit HttpReplayServer(Handler handler) : handler_(std::move(handler)) {
    Accept();
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~HttpReplayServer() {
    io_.stop();
    thread_.join();
  }
  HttpReplayServer(const HttpReplayServer&) = delete;
  HttpReplayServer& operator=(const HttpReplayServer&) = delete;

  std::string Base() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::vector<SeenHttpRequest> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t SeenCount() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  using tcp = boost::asio::ip::tcp;
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      Serve(std::move(socket));
      Accept();
    });
  }

  void Serve(tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::size_t{64} << 20);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    SeenHttpRequest seen{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[name] = std::string(field.value());
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    const HttpReply reply = handler_(seen);
    if (reply.stall) {
      stalled_.push_back(std::move(socket));
      return;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, reply.content_type);
    res.body() = reply.body;
    res.keep_alive(false);
    res.prepare_payload();
    http::write(socket, res, ec);  // the client may stop reading early
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  Handler handler_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<tcp::socket> stalled_;  // io thread only
  mutable std::mutex mu_;
  std::vector<SeenHttpRequest> seen_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace pendrel::test
