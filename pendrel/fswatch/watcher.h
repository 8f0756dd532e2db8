#pragma once
// Watcher: a debounced, non-recursive watch over a set of local folders for the file
// panel. Each folder in which something changed is reported once, kDebounce after the
// last change of a burst; a folder that keeps changing is reported once it has been quiet
// that long.
//
//   auto w = fswatch::Watcher::New("/home/me/proj", [](const std::string& folder) { ... });
//   w->AddDir("/home/me/proj/src");      // when the user expands it
//   w->RemoveDir("/home/me/proj/src");   // ...and collapses it (sub-folders go too)
//   w->Close();                          // no report after this returns
//
// Threads: one thread per watcher waits for the notifier and runs the callback, so
// reports of one watcher come one at a time. AddDir, RemoveDir and Close may be called
// from any thread but the callback's. Folder texts are used as given ("\" is an ordinary
// name character); a moved or deleted folder is forgotten, and a notifier overflow
// reports every watched folder.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "pendrel/platform/dir_notify.h"

namespace pendrel::fswatch {

inline constexpr std::chrono::milliseconds kDebounce{300};

// Folders never watched below the root: names beginning with "." and the build, virtual
// environment and package folders (exact, case-sensitive). An empty name is not skipped.
bool shouldSkipDir(std::string_view name);

class Watcher {
 public:
  using Callback = std::function<void(const std::string& folder)>;

  // Watches root (whatever its name; a root that cannot be watched is still marked
  // watched and never reports). Throws common::Error when no notifier can be made.
  static std::unique_ptr<Watcher> New(const std::string& root, Callback cb);
  ~Watcher();  // Close
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches one more folder (not its sub-folders); empty texts, skipped names and
  // folders already watched change nothing.
  void AddDir(const std::string& folder);
  // Stops watching folder and every watched folder below it ("/p/src" takes
  // "/p/src/a" but not "/p/srcx").
  void RemoveDir(const std::string& folder);
  // Ends the watch and waits for a running report; later calls do nothing.
  void Close();

  // The watched folder texts (for tests).
  std::set<std::string> Watched() const;

 private:
  Watcher(std::unique_ptr<platform::DirNotifier> notifier, Callback cb);
  void Run(std::stop_token stop);
  void Handle(const std::vector<platform::DirEvent>& events);
  void Debounce(const std::string& folder);
  // Reports the folders whose quiet period has passed; the wait until the next is due.
  std::chrono::milliseconds FireDue();
  std::set<std::string> TakeBelow(const std::string& folder);

  const std::unique_ptr<platform::DirNotifier> fw_;
  const Callback cb_;
  mutable std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> timers_;  // guarded by mu_
  mutable std::mutex watch_mu_;
  std::set<std::string> watched_;  // guarded by watch_mu_
  std::once_flag closed_;
  std::jthread loop_;  // last: started once everything above exists
};

}  // namespace pendrel::fswatch
