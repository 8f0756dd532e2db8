#include "common/background_writer.h"

#include <algorithm>
#include <utility>

namespace common {

BackgroundWriter::BackgroundWriter(UniqueFd fd, std::size_t max_waiting)
    : fd_(std::move(fd)),
      max_waiting_(std::max<std::size_t>(max_waiting, 1)),
      hand_off_(std::min(kHandOffBytes, max_waiting_)),
      thread_([this] { Run(); }) {}

BackgroundWriter::~BackgroundWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void BackgroundWriter::Append(std::string_view bytes) {
  std::unique_lock lock(mu_);
  if (waiting_.size() >= max_waiting_) {
    // A producer faster than the disk waits here rather than growing the buffer without end.
    if (!handed_) {
      handed_ = true;
      wake_.notify_one();
    }
    space_.wait(lock, [&] { return waiting_.size() < max_waiting_ || error_ != 0; });
  }
  if (error_ != 0) return;
  waiting_.append(bytes);
  if (waiting_.size() >= hand_off_ && !handed_) {
    handed_ = true;
    lock.unlock();
    wake_.notify_one();
  }
}

void BackgroundWriter::Flush() {
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty() || handed_) return;
    handed_ = true;
  }
  wake_.notify_one();
}

void BackgroundWriter::Sync() {
  // Written on the caller's thread: no round trip through the writer for a rare line.
  std::lock_guard write_lock(write_mu_);
  WriteWaitingLocked();
}

int BackgroundWriter::Error() const {
  std::lock_guard lock(mu_);
  return error_;
}

void BackgroundWriter::Run() {
  while (true) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return handed_ || stop_; });
      if (!handed_ && waiting_.empty()) return;  // stopped with nothing left
    }
    std::lock_guard write_lock(write_mu_);
    WriteWaitingLocked();
  }
}

void BackgroundWriter::WriteWaitingLocked() {
  std::string taken;
  {
    std::lock_guard lock(mu_);
    handed_ = false;
    if (waiting_.empty()) return;
    taken.swap(spare_);
    taken.swap(waiting_);  // waiting_ goes on in the storage written last time
  }
  space_.notify_all();
  const int err = WriteAll(fd_.Get(), taken);
  taken.clear();
  std::lock_guard lock(mu_);
  if (err != 0 && error_ == 0) {
    error_ = err;
    waiting_.clear();
    waiting_.shrink_to_fit();
    space_.notify_all();
  }
  if (spare_.capacity() < taken.capacity() && taken.capacity() <= 2 * kHandOffBytes) {
    spare_.swap(taken);
  }
}

}  // namespace common
