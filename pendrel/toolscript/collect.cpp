#include "pendrel/toolscript/collect.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

namespace pendrel::toolscript {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadChunkBytes = 64 * 1024;
// What a background child writes shortly after the command ends is still collected.
constexpr milliseconds kDrainAfterExit{1000};
// How often a silent child is checked for having ended, and the stop for having come.
constexpr milliseconds kExitPoll{50};
// A child past its limit gets this long after SIGTERM before its group is killed.
constexpr milliseconds kStopGrace{1000};

// The last kMaxOutputBytes of a stream; trimming only when twice that has piled up keeps
// the copying amortised.
class OutputTail {
 public:
  void Append(std::string_view chunk) {
    bytes_.append(chunk);
    if (bytes_.size() > 2 * kMaxOutputBytes) Keep();
  }
  std::string Take() {
    if (bytes_.size() > kMaxOutputBytes) Keep();
    return std::move(bytes_);
  }

 private:
  // Starts at a character boundary, so the cut does not turn UTF-8 into "invalid".
  void Keep() {
    size_t cut = bytes_.size() - kMaxOutputBytes;
    for (int i = 0; i < 3 && cut < bytes_.size() && (bytes_[cut] & 0xC0) == 0x80; ++i) ++cut;
    bytes_.erase(0, cut);
  }
  std::string bytes_;
};

struct Pipe {
  int fd = -1;  // -1 once at end of file (or never captured)
  OutputTail tail;
};

// Reads what one ready pipe holds; end of file or a read error closes it.
void ReadReady(Pipe& pipe) {
  char buf[kReadChunkBytes];
  const ssize_t n = ::read(pipe.fd, buf, sizeof buf);
  if (n > 0) {
    pipe.tail.Append(std::string_view(buf, static_cast<size_t>(n)));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    pipe.fd = -1;
  }
}

// Waits up to wait for output on the open pipes and appends it.
void ReadSome(Pipe& out, Pipe& err, milliseconds wait) {
  pollfd fds[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};  // poll skips -1
  if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return;
  if (fds[0].revents != 0) ReadReady(out);
  if (fds[1].revents != 0) ReadReady(err);
}

milliseconds Until(Clock::time_point t) {
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(t - Clock::now()));
}

}  // namespace

Collected CollectOutput(platform::Process& child, milliseconds timeout, std::stop_token stop) {
  const auto deadline = Clock::now() + timeout;
  auto stop_reading = deadline;
  Pipe out{child.StdoutFd()};
  Pipe err{child.StderrFd()};
  std::optional<platform::ExitStatus> status;
  while ((out.fd >= 0 || err.fd >= 0) && !stop.stop_requested()) {
    if (!status && (status = child.TryWait())) stop_reading = Clock::now() + kDrainAfterExit;
    const milliseconds left = Until(stop_reading);
    if (left.count() == 0) break;
    ReadSome(out, err, std::min(left, kExitPoll));
  }
  // The pipes may close before the child ends; the limit and the stop still hold.
  while (!status && !stop.stop_requested() && Until(deadline).count() > 0) {
    status = child.WaitFor(std::min(Until(deadline), kExitPoll));
  }
  if (!status) child.Stop(kStopGrace);
  return Collected{out.tail.Take(), err.tail.Take(), status};
}

}  // namespace pendrel::toolscript
