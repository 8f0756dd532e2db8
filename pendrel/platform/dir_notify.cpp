#include "pendrel/platform/dir_notify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/log.h"

namespace pendrel::platform {
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF |
                                     IN_ONLYDIR;
// Room for many events per read; the kernel never splits one.
constexpr std::size_t kReadBuffer = 64 * 1024;

// The spelling as a folder of reports: without trailing "/" (the root stays "/").
std::string FolderText(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string ParentText(const std::string& folder) {
  const std::string f = FolderText(folder);
  const auto slash = f.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : f.substr(0, slash);
}

}  // namespace

std::unique_ptr<DirNotifier> DirNotifier::Create() {
  common::UniqueFd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!in.Valid()) throw common::Error::FromErrno("inotify_init1", errno);
  common::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.Valid()) throw common::Error::FromErrno("eventfd", errno);
  return std::unique_ptr<DirNotifier>(new DirNotifier(std::move(in), std::move(wake)));
}

DirNotifier::DirNotifier(common::UniqueFd inotify, common::UniqueFd wake)
    : inotify_(std::move(inotify)), wake_(std::move(wake)) {}

bool DirNotifier::Add(const std::string& folder) {
  std::lock_guard lock(mu_);
  if (watch_of_.contains(folder)) return true;
  const int wd = ::inotify_add_watch(inotify_.Get(), folder.c_str(), kWatchMask);
  if (wd < 0) {
    if (errno == ENOSPC && !warned_no_space_) {
      warned_no_space_ = true;
      common::Log("fswatch", "no inotify watches left (fs.inotify.max_user_watches); {} and "
                             "later folders are not watched", folder);
    }
    return false;
  }
  spellings_[wd].insert(folder);
  watch_of_[folder] = wd;
  return true;
}

void DirNotifier::Remove(const std::string& folder) {
  std::lock_guard lock(mu_);
  const auto it = watch_of_.find(folder);
  if (it == watch_of_.end()) return;
  const int wd = it->second;
  watch_of_.erase(it);
  auto& names = spellings_[wd];
  names.erase(folder);
  if (!names.empty()) return;
  spellings_.erase(wd);
  ::inotify_rm_watch(inotify_.Get(), wd);
}

void DirNotifier::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
}

bool DirNotifier::Wait(std::chrono::milliseconds timeout, std::vector<DirEvent>& events) {
  std::array<pollfd, 2> fds{{{inotify_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}}};
  const int n = ::poll(fds.data(), fds.size(), timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  if (n < 0) return true;  // EINTR: the caller waits again
  if (fds[0].revents & POLLIN) {
    std::vector<char> buf(kReadBuffer);
    for (;;) {
      const ssize_t got = ::read(inotify_.Get(), buf.data(), buf.size());
      if (got <= 0) break;
      Parse(buf.data(), static_cast<std::size_t>(got), events);
    }
  }
  if (fds[1].revents & POLLIN) {
    std::uint64_t count = 0;
    (void)!::read(wake_.Get(), &count, sizeof count);
    return false;
  }
  return true;
}

void DirNotifier::Parse(const char* buf, std::size_t len, std::vector<DirEvent>& events) {
  std::lock_guard lock(mu_);
  for (std::size_t off = 0; off + sizeof(inotify_event) <= len;) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    off += sizeof(inotify_event) + ev.len;
    if (ev.mask & IN_Q_OVERFLOW) {
      events.push_back({DirEvent::Kind::kOverflow, {}});
      continue;
    }
    const auto it = spellings_.find(ev.wd);
    if (it == spellings_.end()) continue;  // removed by us, or never ours
    const std::set<std::string> names = it->second;
    if (ev.mask & (IN_MOVE_SELF | IN_IGNORED)) {
      // A moved folder would go on being watched under its old text; a deleted one is
      // gone already. Either way the texts no longer name what the kernel watches.
      if (ev.mask & IN_MOVE_SELF) ::inotify_rm_watch(inotify_.Get(), ev.wd);
      spellings_.erase(it);
      for (const auto& name : names) {
        watch_of_.erase(name);
        events.push_back({DirEvent::Kind::kFolderGone, name});
      }
      continue;
    }
    // An entry's change is news for its folder; the folder's own attributes for its parent.
    for (const auto& name : names) {
      events.push_back({DirEvent::Kind::kChanged, ev.len > 0 ? FolderText(name) : ParentText(name)});
    }
  }
}

}  // namespace pendrel::platform
