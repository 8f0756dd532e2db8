#pragma once
// DirNotifier: the file-system change notifier of the directory watchers, on inotify.
// Each added folder is watched without its sub-folders for created, deleted, written,
// moved and attribute-changed entries; all kinds are reported alike, as the folder in
// which something changed. An eventfd wakes a waiting Wait from another thread.
//
//   auto n = platform::DirNotifier::Create();
//   n->Add("/home/me/proj");
//   std::vector<platform::DirEvent> events;
//   while (n->Wait(timeout, events)) { ... }   // false once Wake was called
//
// Threads: Add, Remove and Wake may be called from any thread while one thread waits.
// Two spellings of one folder (another text for the same inode) share one kernel watch,
// which goes when the last spelling is removed.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/fd.h"

namespace pendrel::platform {

struct DirEvent {
  enum class Kind {
    kChanged,     // something in `folder` changed
    kFolderGone,  // the watched `folder` itself was deleted or moved; its watch is gone
    kOverflow,    // the kernel dropped events: any watched folder may have changed
  };
  Kind kind = Kind::kChanged;
  std::string folder;  // empty for kOverflow
};

class DirNotifier {
 public:
  // Throws common::Error when inotify or the eventfd cannot be created.
  static std::unique_ptr<DirNotifier> Create();
  DirNotifier(const DirNotifier&) = delete;
  DirNotifier& operator=(const DirNotifier&) = delete;

  // Watches folder under this spelling; false when it cannot be watched (missing, not a
  // folder, no watches left: the last is logged once per notifier).
  bool Add(const std::string& folder);
  // Forgets this spelling; unknown spellings are ignored.
  void Remove(const std::string& folder);
  // Waits at most timeout (negative: no limit) and appends what happened to events.
  // Returns false when Wake was called (events may still have been appended).
  bool Wait(std::chrono::milliseconds timeout, std::vector<DirEvent>& events);
  void Wake();

 private:
  DirNotifier(common::UniqueFd inotify, common::UniqueFd wake);
  void Parse(const char* buf, std::size_t len, std::vector<DirEvent>& events);

  const common::UniqueFd inotify_;
  const common::UniqueFd wake_;
  std::mutex mu_;
  std::map<int, std::set<std::string>> spellings_;  // guarded by mu_: watch to its texts
  std::map<std::string, int> watch_of_;             // guarded by mu_
  bool warned_no_space_ = false;                    // guarded by mu_
};

}  // namespace pendrel::platform
