#include "tests/support/replay_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace pendrel::test {

namespace {

constexpr std::size_t kCutMissingBytes = 100;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request (head and Content-Length body); false when the client left first.
bool ReadRequest(int fd, SeenRequest& out) {
  std::string data;
  char buf[65536];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  std::size_t sp1 = first.find(' ');
  std::size_t sp2 = first.find(' ', sp1 + 1);
  out.method = first.substr(0, sp1);
  out.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  for (std::size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t v = line.find_first_not_of(' ', colon + 1);
      out.headers[Lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = next;
  }
  std::size_t length =
      out.headers.count("content-length") ? std::stoul(out.headers["content-length"]) : 0;
  out.body = data.substr(head_end + 4);
  while (out.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::string Head(const Reply& reply) {
  std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nConnection: close\r\n",
                                 reply.status, reply.content_type);
  if (reply.cut) {
    head += fmt::format("Content-Length: {}\r\n", reply.body.size() + kCutMissingBytes);
  } else if (!reply.stall && !reply.no_length) {
    head += fmt::format("Content-Length: {}\r\n", reply.body.size());
  }
  return head + "\r\n";
}

}  // namespace

common::Json SeenRequest::Json() const {
  try {
    return common::ParseJson(body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string SeenRequest::Header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

ReplayServer::ReplayServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("replay server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this] { AcceptLoop(); });
}

ReplayServer::~ReplayServer() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);  // wakes a worker in recv
  }
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept
  acceptor_.join();
  workers_.clear();
  ::close(listen_fd_);
}

std::string ReplayServer::Base() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<SeenRequest> ReplayServer::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::size_t ReplayServer::SeenCount() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

int ReplayServer::OpenConnections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(open_fds_.size());
}

void ReplayServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (closing_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ReplayServer::Serve(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SeenRequest request;
  if (ReadRequest(fd, request)) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(request);
    }
    Reply reply = handler_(request);
    if (reply.silent || (WriteAll(fd, Head(reply)) && WriteAll(fd, reply.body) && reply.stall)) {
      char buf[256];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
  }
  std::lock_guard lock(mu_);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  ::close(fd);
}

}  // namespace pendrel::test
