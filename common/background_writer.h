#pragma once
// BackgroundWriter: bytes appended by any thread reach a file in the order appended,
// written by a thread of its own, so a producer of many lines (an agent's reader writing
// acp.log) never waits on the disk. Appended bytes wait until Flush or Sync, or until
// enough have gathered; the producer waits only while max_waiting bytes wait unwritten.
//
//   common::BackgroundWriter out(std::move(fd));
//   out.Append(line);   // buffered
//   out.Flush();        // handed to the writer thread; returns at once
//   out.Sync();         // returns once everything appended so far is in the file
//
// Thread-safe. A failed write drops its bytes and the ones after it: what reaches the
// file stays whole lines of the producer, and no producer is held up by a full disk.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/fd.h"

namespace common {

class BackgroundWriter {
 public:
  static constexpr std::size_t kHandOffBytes = 1 << 20;
  static constexpr std::size_t kMaxWaitingBytes = 8 << 20;

  explicit BackgroundWriter(UniqueFd fd, std::size_t max_waiting = kMaxWaitingBytes);
  // Writes what waits, then ends the thread.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  void Append(std::string_view bytes);
  void Flush();
  void Sync();
  // The errno of the first failed write, 0 while none failed.
  int Error() const;

 private:
  void Run();
  // write_mu_ held: takes what waits and writes it, so no later bytes overtake it.
  void WriteWaitingLocked();

  const UniqueFd fd_;
  const std::size_t max_waiting_;
  const std::size_t hand_off_;     // waiting bytes that wake the writer without a Flush
  mutable std::mutex mu_;          // guards waiting_, handed_, stop_, error_
  std::condition_variable wake_;   // the writer thread: bytes handed over, or stop
  std::condition_variable space_;  // producers: what waited was taken
  std::string waiting_;
  std::string spare_;  // the writer's emptied buffer, its storage kept for reuse
  bool handed_ = false;
  bool stop_ = false;
  int error_ = 0;
  std::mutex write_mu_;  // held from taking a buffer until it is written
  std::thread thread_;
};

}  // namespace common
