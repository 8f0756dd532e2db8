#include "common/http_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/test_support.h"

namespace common::http {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
using pendrel::test::Eventually;

struct SeenRequest {
  std::string method;
  std::string target;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
};

void WriteRaw(tcp::socket& socket, std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);  // the client may be gone
}

// Blocks until the client closes the connection.
void WaitForClose(tcp::socket& socket) {
  char byte;
  boost::system::error_code ec;
  while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
}

std::string Head(int status, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + std::string(extra) +
         "\r\n";
}

// A loopback HTTP server answering each connection on a thread of its own with raw bytes, so
// a test can cut, stall or split an answer anywhere.
class RawServer {
 public:
  using Handler = std::function<void(tcp::socket&, const SeenRequest&)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    accept_thread_ = std::jthread([this] { AcceptLoop(); });
  }
  ~RawServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    accept_thread_.join();
    std::vector<std::jthread> connections;
    {
      std::lock_guard lock(mu_);
      // The sockets stay open until here, so their descriptors are still theirs.
      for (const auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
      connections.swap(connections_);
    }
    connections.clear();  // joins the handlers, now woken
  }

  std::string Base() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::vector<SeenRequest> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      std::lock_guard lock(mu_);
      sockets_.push_back(shared);
      connections_.emplace_back([this, shared] { Serve(*shared); });
    }
  }

  void Serve(tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    beast_http::request_parser<beast_http::string_body> parser;
    parser.body_limit(64 << 20);
    boost::system::error_code ec;
    beast_http::read(socket, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    SeenRequest seen{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[name] = std::string(field.value());
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    handler_(socket, seen);
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }

  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;          // guarded by mu_
  std::vector<std::shared_ptr<tcp::socket>> sockets_;  // guarded by mu_
  std::vector<std::jthread> connections_;  // guarded by mu_
  std::jthread accept_thread_;
};

// The scenarios, picked by path.
void Answer(tcp::socket& socket, const SeenRequest& req, const std::string& other_base) {
  const std::string& t = req.target;
  if (t == "/text") {
    WriteRaw(socket, Head(200, "Content-Type: text/plain\r\nX-Twice: 1\r\nX-Twice: 2\r\n"
                               "Content-Length: 5\r\n") + "hello");
  } else if (t == "/missing") {
    WriteRaw(socket, Head(404, "Content-Length: 18\r\n") + R"({"error":"absent"})");
  } else if (t.starts_with("/big/")) {
    const std::size_t n = std::stoul(t.substr(5));
    WriteRaw(socket, Head(200, "Content-Length: " + std::to_string(n) + "\r\n"));
    WriteRaw(socket, std::string(n, 'x'));
  } else if (t == "/lines") {
    WriteRaw(socket, Head(200));  // no length: the body ends with the connection
    for (std::string_view part : {"a\r", "\nb\n", "\nc"}) WriteRaw(socket, part);
  } else if (t.starts_with("/line/")) {
    WriteRaw(socket, Head(200) + std::string(std::stoul(t.substr(6)), 'y') + "\nz");
  } else if (t == "/cut") {
    WriteRaw(socket, Head(200, "Content-Length: 100\r\n") + "data: 1\n");
  } else if (t == "/stall") {
    WriteRaw(socket, Head(200, "Content-Length: 100\r\n"));
    WaitForClose(socket);
  } else if (t == "/echo") {
    const std::string body = req.method + " " + req.body;
    WriteRaw(socket, Head(200, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
  } else if (t.starts_with("/redirect/")) {  // /redirect/<status>/<here|there>
    const std::string status = t.substr(10, 3);
    const std::string where = t.substr(14) == "there" ? other_base + "/echo" : "/echo";
    WriteRaw(socket, Head(std::stoi(status), "Location: " + where + "\r\nContent-Length: 0\r\n"));
  } else if (t == "/loop") {
    WriteRaw(socket, Head(302, "Location: /loop\r\nContent-Length: 0\r\n"));
  } else {
    WriteRaw(socket, Head(500, "Content-Length: 0\r\n"));
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  Request Get(const std::string& path) const {
    Request r;
    r.url = here_.Base() + path;
    return r;
  }
  static std::vector<std::string> Lines(const Client& client, const Request& r,
                                        std::stop_token stop = {}) {
    std::vector<std::string> lines;
    client.Stream(r, [&](std::string_view line) { lines.emplace_back(line); }, stop);
    return lines;
  }
  static TransportError::Kind KindOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const TransportError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "no TransportError";
    return TransportError::Kind::kOther;
  }

  Client client_;
  RawServer there_{[](tcp::socket& s, const SeenRequest& r) { Answer(s, r, ""); }};
  RawServer here_{[this](tcp::socket& s, const SeenRequest& r) { Answer(s, r, there_.Base()); }};
};

TEST_F(HttpClientTest, StatusHeadersAndBody) {
  const Response ok = client_.Do(Get("/text"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello");
  EXPECT_EQ(ok.Header("content-TYPE"), "text/plain");
  EXPECT_EQ(ok.Header("x-twice"), "1");
  EXPECT_EQ(ok.Header("absent"), "");
  const Response missing = client_.Do(Get("/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"absent"})");

  Request post = Get("/echo");
  post.method = "POST";
  post.body = std::string(5000, 'b');  // beyond libcurl's "Expect: 100-continue" size
  post.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
  EXPECT_EQ(client_.Do(post).body, "POST " + post.body);
  post.method = "DELETE";
  post.body.clear();
  EXPECT_EQ(client_.Do(post).body, "DELETE ");
  const SeenRequest seen = here_.Seen().back();
  EXPECT_EQ(seen.headers.at("x-empty"), "");
  EXPECT_EQ(seen.headers.count("expect"), 0u);
}

TEST_F(HttpClientTest, BodiesAreCapped) {
  Request r = Get("/big/1000");
  r.body_limit = 1000;
  EXPECT_EQ(client_.Do(r).body.size(), 1000u);
  r.body_limit = 999;
  try {
    client_.Do(r);
    ADD_FAILURE() << "no error past the limit";
  } catch (const TransportError&) {
    ADD_FAILURE() << "the cap is not a transport error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "the answer is larger than 999 bytes");
  }
  // A failed stream reads its error body under the same cap.
  Request missing = Get("/missing");
  missing.body_limit = 5;
  EXPECT_THROW(Lines(client_, missing), Error);
}

TEST_F(HttpClientTest, PrefixReadsUpToItsLimit) {
  struct Case {
    std::size_t size;
    std::size_t expected;
    bool truncated;
  };
  for (const Case& c : {Case{100000, 2048, true}, Case{2048, 2048, false}, Case{10, 10, false}}) {
    const Response r = client_.DoPrefix(Get("/big/" + std::to_string(c.size)), 2048);
    EXPECT_EQ(r.status, 200) << c.size;
    EXPECT_EQ(r.body.size(), c.expected) << c.size;
    EXPECT_EQ(r.truncated, c.truncated) << c.size;
  }
}

TEST_F(HttpClientTest, StreamSplitsLines) {
  EXPECT_EQ(Lines(client_, Get("/lines")), (std::vector<std::string>{"a", "b", "", "c"}));
  const auto longest = Lines(client_, Get("/line/" + std::to_string(kMaxLine)));
  ASSERT_EQ(longest.size(), 2u);
  EXPECT_EQ(longest[0].size(), kMaxLine);
  EXPECT_EQ(longest[1], "z");
  EXPECT_THROW(Lines(client_, Get("/line/" + std::to_string(2 * kMaxLine))), Error);
  // A non-2xx answer is read whole and handed on as the body.
  Request missing = Get("/missing");
  const Response r = client_.Stream(missing, [](std::string_view) { ADD_FAILURE(); });
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"absent"})");
}

TEST_F(HttpClientTest, CallbackErrorEndsTheStream) {
  struct Stop {};
  int calls = 0;
  EXPECT_THROW(client_.Stream(Get("/lines"), [&](std::string_view) { ++calls, throw Stop{}; }),
               Stop);
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpClientTest, CutStreamIsATransportError) {
  std::vector<std::string> lines;
  EXPECT_EQ(KindOf([&] {
              client_.Stream(Get("/cut"), [&](std::string_view l) { lines.emplace_back(l); });
            }),
            TransportError::Kind::kOther);
  EXPECT_EQ(lines, std::vector<std::string>{"data: 1"});
}

TEST_F(HttpClientTest, Redirects) {
  struct Case {
    std::string path;
    std::string method;
    bool keyed;
    std::string expected;  // the body read; empty when refused
    std::size_t there_requests;
  };
  const std::vector<Case> cases = {
      {"/redirect/302/here", "GET", true, "GET ", 0},
      {"/redirect/307/here", "POST", true, "POST p", 0},
      {"/redirect/303/here", "POST", false, "GET ", 0},
      {"/redirect/302/there", "GET", false, "GET ", 1},
      {"/redirect/308/there", "POST", true, "", 1},
  };
  for (const Case& c : cases) {
    Request r = Get(c.path);
    r.method = c.method;
    if (c.method == "POST") r.body = "p";
    if (c.keyed) r.headers = {{"X-Goog-Api-Key", "secret"}};
    if (c.expected.empty()) {
      EXPECT_EQ(KindOf([&] { client_.Do(r); }), TransportError::Kind::kOther) << c.path;
    } else {
      EXPECT_EQ(client_.Do(r).body, c.expected) << c.path;
    }
    EXPECT_EQ(there_.Seen().size(), c.there_requests) << c.path;
  }
  Request keyed_in_url = Get("/redirect/302/there");
  keyed_in_url.keyed = true;
  EXPECT_EQ(KindOf([&] { client_.Do(keyed_in_url); }), TransportError::Kind::kOther);
  EXPECT_EQ(there_.Seen().size(), 1u);
  EXPECT_EQ(KindOf([&] { client_.Do(Get("/loop")); }), TransportError::Kind::kOther);
  EXPECT_EQ(here_.Seen().back().target, "/loop");
}

TEST_F(HttpClientTest, StalledServerIsStopped) {
  std::stop_source stop;
  std::chrono::steady_clock::time_point stopped_at;
  std::jthread stopper([&] {
    Eventually([&] { return !here_.Seen().empty(); });
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  Request r = Get("/stall");
  r.timeout = std::chrono::milliseconds(0);  // no limit: only the stop ends it
  EXPECT_EQ(KindOf([&] { Lines(client_, r, stop.get_token()); }), TransportError::Kind::kStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(2));
  // A request stopped before it starts sends nothing.
  EXPECT_EQ(KindOf([&] { client_.Do(Get("/text"), stop.get_token()); }),
            TransportError::Kind::kStopped);
  EXPECT_EQ(here_.Seen().size(), 1u);
}

TEST_F(HttpClientTest, TimeOut) {
  Request r = Get("/stall");
  r.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KindOf([&] { client_.Do(r); }), TransportError::Kind::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(HttpClientTest, TransportErrorsNameNoSecret) {
  struct Case {
    std::string url;
    Headers headers;
    TransportError::Kind kind;
  };
  const std::string closed = "http://127.0.0.1:" + std::to_string(pendrel::test::FreeLoopbackPort());
  const std::vector<Case> cases = {
      {closed + "/v1?key=secret", {{"Authorization", "Bearer secret"}}, TransportError::Kind::kConnect},
      {"ftp://127.0.0.1/x?key=secret", {}, TransportError::Kind::kBadRequest},
      {here_.Base() + "/text", {{"X-Bad", "secret\r\nInjected: 1"}}, TransportError::Kind::kBadRequest},
  };
  for (const Case& c : cases) {
    Request r;
    r.url = c.url;
    r.headers = c.headers;
    try {
      client_.Do(r);
      ADD_FAILURE() << c.url;
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.url << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
}

}  // namespace
}  // namespace common::http
