// `PTY` over a tool in a remote pseudo terminal: the streams of its SSH channel and the
// connection that carries them.
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "common/error.h"
#include "common/log.h"
#include "pendrel/session/pty.h"
#include "pendrel/sshfs/connection.h"

namespace pendrel::session {
namespace {

class remotePtyImpl final : public PTY {
 public:
  remotePtyImpl(std::shared_ptr<sshfs::Connection> conn, sshfs::ExecStreams streams)
      : conn_(std::move(conn)), streams_(std::move(streams)) {}
  ~remotePtyImpl() override { Close(); }

  void Close() override {
    std::call_once(close_once_, [this] {
      closing_ = true;
      // A tool whose output ended has gone with its channel; only a live one is ended.
      if (!ended_) {
        try {
          conn_->TerminatePTYProcess();
        } catch (const std::exception& e) {
          common::Log("session", "remote tool not terminated: {}", e.what());
        }
      }
      conn_->Close();
    });
  }
  int Pid() const override { return 0; }
  size_t Read(std::span<char> buffer) override {
    try {
      const size_t n = streams_.out->Read(buffer.data(), buffer.size());
      if (n == 0) ended_ = true;
      return n;
    } catch (const std::exception&) {
      // A read ended by Close is the end of the stream, as for a local console.
      if (closing_) return 0;
      ended_ = true;
      throw;
    }
  }
  void Resize(int cols, int rows) override {
    if (cols <= 0 || rows <= 0) throw common::Error("invalid console size");
    streams_.in->Resize(cols, rows);
  }
  size_t Write(std::string_view data) override {
    streams_.in->Write(data);
    return data.size();
  }

 private:
  const std::shared_ptr<sshfs::Connection> conn_;
  const sshfs::ExecStreams streams_;
  std::once_flag close_once_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> ended_{false};  // the output reached its end (or failed)
};

}  // namespace

std::unique_ptr<PTY> newRemotePTY(std::shared_ptr<sshfs::Connection> conn,
                                  sshfs::ExecStreams streams, unsigned cols, unsigned rows) {
  auto pty = std::make_unique<remotePtyImpl>(std::move(conn), std::move(streams));
  pty->Resize(static_cast<int>(cols), static_cast<int>(rows));
  return pty;
}

}  // namespace pendrel::session
