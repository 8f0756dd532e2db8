// Pipe-backed agent streams. The writer blocks SIGPIPE around each write, so a gone agent
// shows up as EPIPE without touching the process's signal dispositions; Close may race a
// blocked Write, so the descriptor is closed by whichever of them finishes last.
#include "pendrel/acp/streams.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/error.h"

namespace pendrel::acp {
namespace {

constexpr std::string_view kWriteContext = "write to agent stdin";

// Runs write with SIGPIPE blocked for this thread; a SIGPIPE the write raised is taken
// off the pending set before the mask is restored, so it is never delivered.
int WriteNoSigpipe(int fd, std::string_view data) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const int err = common::WriteAll(fd, data);
  if (err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return err;
}

class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(common::UniqueFd fd) : fd_(std::move(fd)) {}

  void Write(std::string_view data) override {
    int fd;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !fd_.Valid()) {
        throw common::Error::Wrap(kWriteContext, "stream closed");
      }
      fd = fd_.Get();
      ++in_flight_;
    }
    const int err = WriteNoSigpipe(fd, data);
    {
      std::lock_guard lock(mu_);
      if (--in_flight_ == 0 && closed_) fd_.Reset();
    }
    if (err != 0) throw common::Error::FromErrno(kWriteContext, err);
  }

  // A write in flight keeps the descriptor open (its number must not be reused under
  // it); the last writer closes it.
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (in_flight_ == 0) fd_.Reset();
  }

 private:
  std::mutex mu_;
  common::UniqueFd fd_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  int in_flight_ = 0;    // guarded by mu_
};

class FdReader final : public ByteReader {
 public:
  explicit FdReader(common::UniqueFd fd) : fd_(std::move(fd)) {}

  std::size_t Read(char* buf, std::size_t len) override {
    while (true) {
      const ssize_t n = ::read(fd_.Get(), buf, len);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw common::Error::FromErrno("read agent output", errno);
    }
  }

 private:
  common::UniqueFd fd_;
};

}  // namespace

std::unique_ptr<ByteWriter> MakeFdWriter(common::UniqueFd fd) {
  return std::make_unique<FdWriter>(std::move(fd));
}

std::unique_ptr<ByteReader> MakeFdReader(common::UniqueFd fd) {
  return std::make_unique<FdReader>(std::move(fd));
}

}  // namespace pendrel::acp
