/*
 * Runs the fingerprint fetch against a small real server on the loopback interface. Each case
 * starts a server with a canned answer, fetches through its port and compares the text that comes
 * back. The server answers from its own thread, so the fetch can block in the test's thread. The
 * fixture also sets proxy variables that would lead nowhere, so a fetch that obeyed them would
 * fail.
 */
#include "pendrel/app/fingerprint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pendrel::app {
namespace {

using std::chrono::steady_clock;

// Upper bound on how long the server thread takes to notice a stop request while it waits for
// data.
constexpr int kPollSliceMs = 20;

// Listens on 127.0.0.1 at a free port and answers one request with `response` (raw
// bytes); an empty response means the connection is held open without an answer.
class OneShotServer {
 public:
  // The port in addr stays 0, so the kernel picks a free one and getsockname reads it back. The
  // socket listens before the constructor returns, so a client may connect before the thread
  // reaches accept4. The thread starts last because it uses listen_fd_.
  explicit OneShotServer(std::string response) : response_(std::move(response)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~OneShotServer() {
    // The thread must be gone before listen_fd_ is closed, since it may still be polling it when
    // no client came.
    thread_.request_stop();
    thread_.join();
    ::close(listen_fd_);
  }
  int Port() const { return port_; }
  // What the client sent; read after the client has finished.
  const std::string& Request() const { return request_; }

 private:
  // Waits for fd to become readable, giving up when stopped.
  static bool WaitReadable(int fd, const std::stop_token& stop) {
    // A time-out or a failed poll just goes round again, so the stop request alone ends a wait on
    // which nothing arrives.
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kPollSliceMs) > 0) return true;
    }
    return false;
  }
  void Serve(std::stop_token stop) {
    if (!WaitReadable(listen_fd_, stop)) return;
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    char buf[4096];
    // A request may come in several pieces. Reading goes on until the blank line that ends the
    // headers, or until the client closes or the test stops.
    while (request_.find("\r\n\r\n") == std::string::npos && WaitReadable(conn, stop)) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, std::size_t(n));
    }
    if (response_.empty()) {
      // poll ignores a negative descriptor, so this wait can end only through the stop request.
      WaitReadable(-1, stop);  // holds the connection until the test ends
    } else {
      [[maybe_unused]] ssize_t n = ::write(conn, response_.data(), response_.size());
    }
    ::close(conn);
  }

  std::string response_;
  std::string request_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

std::string Response(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Proxy variables point at a dead port: the agent must be asked directly.
class FingerprintTest : public testing::Test {
 protected:
  // Only variables that were set get an entry in saved_. TearDown relies on that to tell a value
  // to restore, even an empty one, from a variable to remove.
  void SetUp() override {
    for (const char* name : kProxyVars) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::setenv(name, "http://127.0.0.1:9", 1);
    }
  }
  void TearDown() override {
    for (const char* name : kProxyVars) {
      if (saved_.count(name)) {
        ::setenv(name, saved_[name].c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  static constexpr const char* kProxyVars[] = {"http_proxy", "HTTP_PROXY", "all_proxy",
                                               "ALL_PROXY"};
  std::map<std::string, std::string> saved_;
};

// The 503 case shows that the status is ignored. A list, a number as the fingerprint, a missing
// key, an empty body and a reply that is not HTTP all end in the same empty text.
TEST_F(FingerprintTest, AnswersByBody) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Response(200, R"({"fingerprint":"ab:cd:ef","other":1})"), "ab:cd:ef"},
      {Response(503, R"({"fingerprint":"status-ignored"})"), "status-ignored"},
      {Response(200, "not json"), ""},
      {Response(200, R"(["fingerprint"])"), ""},
      {Response(200, R"({"fingerprint":42})"), ""},
      {Response(200, R"({"other":"x"})"), ""},
      {Response(200, ""), ""},
      {"garbage that is not HTTP\r\n\r\n", ""},
  };
  for (const auto& [response, want] : cases) {
    OneShotServer server(response);
    EXPECT_EQ(FetchAgentFingerprint(server.Port()), want) << response;
  }
  OneShotServer server(Response(200, R"({"fingerprint":"x"})"));
  ASSERT_EQ(FetchAgentFingerprint(server.Port()), "x");
  // rfind with position 0 can match only at the start, so this is a prefix test on the request
  // line.
  EXPECT_EQ(server.Request().rfind("GET /e2e/fingerprint HTTP/1.1\r\n", 0), 0u) << server.Request();
}

TEST_F(FingerprintTest, NoAgentGivesEmptyTextQuickly) {
  int port = 0;
  {
    // The server exists only to find a port that was free a moment ago. Its destructor closes the
    // socket at the end of the block, so the fetch below meets a port where nobody listens.
    OneShotServer closed(Response(200, "{}"));
    port = closed.Port();
  }
  // A time limit no fetch reaches: a refused or bad port ends the fetch at once.
  constexpr auto kLimit = std::chrono::seconds(300);
  const auto start = steady_clock::now();
  EXPECT_EQ(FetchAgentFingerprint(port, kLimit), "");
  // 0 and 70000 lie outside 1 to 65535 and are turned down before any request is made.
  EXPECT_EQ(FetchAgentFingerprint(0, kLimit), "");
  EXPECT_EQ(FetchAgentFingerprint(70000, kLimit), "");
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(FingerprintTest, SilentAgentTimesOutAfterThreeSeconds) {
  OneShotServer silent("");
  const auto start = steady_clock::now();
  EXPECT_EQ(FetchAgentFingerprint(silent.Port()), "");
  const auto elapsed = steady_clock::now() - start;
  // The default limit is 3000 ms; the lower bound leaves 100 ms for timer differences and still
  // shows that the fetch waited.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
  // The server never answers: without its time limit the fetch would not end.
  EXPECT_LT(elapsed, std::chrono::seconds(60));
}

TEST(AgentHealthPortTest, DefaultWhenNotPositive) {
  EXPECT_EQ(AgentHealthPort(0), 19720);
  EXPECT_EQ(AgentHealthPort(-3), 19720);
  EXPECT_EQ(AgentHealthPort(19800), 19800);
}

}  // namespace
}  // namespace pendrel::app
