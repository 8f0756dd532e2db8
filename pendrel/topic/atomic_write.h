#pragma once
// The topic store's atomic save. Callers serialise writes to one path (the
// store holds its write lock); otherwise thread-safe.

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

namespace pendrel::topic {

// Lets go of replaced files on its own thread. Dropping the last reference to a large
// file frees its blocks, which takes milliseconds (much more on a file system mounted with
// online discard) that a save holding the store's lock need not wait for.
class Reaper {
 public:
  Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  // Stops the thread, then closes whatever is still queued.
  ~Reaper();
  // Takes ownership of fd and closes it soon.
  void Close(int fd);

 private:
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<int> fds_;  // guarded by mu_
  std::jthread thread_;   // declared last: starts once the members above exist
};

// Replaces path with data through common::ReplaceInFolder, so that a reader, or a start
// after a crash, finds either the old or the new content in full: the temporary file is
// ".topics-<random>.tmp" (the name the store clears after a crash), the rename is tried
// up to 5 times 20 ms apart, and a failed fchmod does not fail the save. A failure removes the
// temporary file and throws common::Error; path is then untouched, except when only the final
// folder flush failed. With a reaper, the replaced file is released on the reaper's thread.
void AtomicWriteFile(const std::filesystem::path& path, std::string_view data, mode_t mode,
                     Reaper* reaper = nullptr);

}  // namespace pendrel::topic
