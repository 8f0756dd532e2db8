// `PTY` over the platform's forkpty terminal; every operation maps one to one.
#include "pendrel/session/pty.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/error.h"
#include "pendrel/platform/pty.h"

namespace pendrel::session {
namespace {

// A terminal size in cells fits in unsigned short (struct winsize).
unsigned short Cells(long long value) {
  // Clamping before the cast keeps large values from wrapping: 65536 becomes 65535 instead of 0,
  // and 0 becomes 1.
  return static_cast<unsigned short>(
      std::clamp<long long>(value, 1, std::numeric_limits<unsigned short>::max()));
}

class ptyImpl final : public PTY {
 public:
  explicit ptyImpl(platform::Pty pty) : pty_(std::move(pty)) {}
  void Close() override { pty_.Close(); }
  int Pid() const override { return pty_.Pid(); }
  size_t Read(std::span<char> buffer) override { return pty_.Read(buffer.data(), buffer.size()); }
  void Resize(int cols, int rows) override {
    // Has to come before Cells, which would turn 0 or -5 into a valid size of 1.
    if (cols <= 0 || rows <= 0) throw common::Error("invalid console size");
    pty_.Resize(Cells(cols), Cells(rows));
  }
  size_t Write(std::string_view data) override { return pty_.Write(data); }

 private:
  platform::Pty pty_;
};

}  // namespace

std::unique_ptr<PTY> newPTY(const CmdLine& cmd, unsigned cols, unsigned rows,
                            const std::string& work_dir, const EnvList& env) {
  platform::PtyOptions options;
  options.argv = cmd;
  options.env = env;
  options.cwd = work_dir;
  // No size is refused here, unlike in Resize: a start with 0 columns gets a terminal 1 cell wide.
  options.cols = Cells(cols);
  options.rows = Cells(rows);
  // The terminal is started first and then moved into the wrapper, so a failed start throws before
  // any PTY object exists.
  return std::make_unique<ptyImpl>(platform::Pty::Start(options));
}

}  // namespace pendrel::session
