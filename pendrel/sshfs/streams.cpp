/*
 * Forwards each stream call to the SSH channel that a command's streams share. The input side
 * writes, signals end of input and resizes, while an output side reads the channel's normal or
 * error data according to its kind.
 */
#include "pendrel/sshfs/streams.h"

#include "pendrel/sshfs/internal/link.h"

namespace pendrel::sshfs {

RemoteInput::RemoteInput(std::shared_ptr<internal::Channel> channel) : channel_(std::move(channel)) {}
RemoteInput::~RemoteInput() = default;

void RemoteInput::Write(std::string_view data) { channel_->Write(data); }
void RemoteInput::Close() { channel_->SendEof(); }
void RemoteInput::Resize(int cols, int rows) { channel_->Resize(cols, rows); }

RemoteOutput::RemoteOutput(std::shared_ptr<internal::Channel> channel, Kind kind)
    : channel_(std::move(channel)), kind_(kind) {}
RemoteOutput::~RemoteOutput() = default;

std::size_t RemoteOutput::Read(char* buf, std::size_t len) {
  // No deadline is passed, so the result is dereferenced unchecked.
  return *channel_->Read(buf, len, kind_ == Kind::kStderr, std::nullopt);
}

std::optional<std::size_t> RemoteOutput::ReadUntil(char* buf, std::size_t len,
                                                   std::chrono::steady_clock::time_point deadline) {
  return channel_->Read(buf, len, kind_ == Kind::kStderr, deadline);
}

void RemoteOutput::Close() {
  // Closing the error stream must not cut off output still being read.
  if (kind_ == Kind::kStdout) channel_->Close();
}

}  // namespace pendrel::sshfs
