#include "pendrel/fswatch/watcher.h"

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include "common/log.h"

namespace pendrel::fswatch {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 9> kSkipped = {
    "dist", "venv", "build", "target", "vendor", "__pycache__", "node_modules",
    "jspm_packages", "bower_components"};

std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool shouldSkipDir(std::string_view name) {
  if (name.empty()) return false;
  return name.front() == '.' || std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

std::unique_ptr<Watcher> Watcher::New(const std::string& root, Callback cb) {
  std::unique_ptr<Watcher> w(new Watcher(platform::DirNotifier::Create(), std::move(cb)));
  (void)w->fw_->Add(root);
  {
    std::lock_guard lock(w->watch_mu_);
    w->watched_.insert(root);
  }
  w->loop_ = std::jthread([raw = w.get()](std::stop_token stop) { raw->Run(stop); });
  return w;
}

Watcher::Watcher(std::unique_ptr<platform::DirNotifier> notifier, Callback cb)
    : fw_(std::move(notifier)), cb_(std::move(cb)) {}

Watcher::~Watcher() { Close(); }

void Watcher::AddDir(const std::string& folder) {
  if (folder.empty() || shouldSkipDir(LastElement(folder))) return;
  {
    std::lock_guard lock(watch_mu_);
    if (watched_.contains(folder)) return;
  }
  if (!fw_->Add(folder)) return;
  std::lock_guard lock(watch_mu_);
  watched_.insert(folder);
}

std::set<std::string> Watcher::TakeBelow(const std::string& folder) {
  // "/p/src/" names the same folder as "/p/src".
  std::string bare = folder;
  if (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  const std::string prefix = bare + '/';
  std::set<std::string> taken;
  std::lock_guard lock(watch_mu_);
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (*it == folder || *it == bare || it->starts_with(prefix)) {
      taken.insert(*it);
      it = watched_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void Watcher::RemoveDir(const std::string& folder) {
  for (const std::string& path : TakeBelow(folder)) fw_->Remove(path);
}

void Watcher::Close() {
  std::call_once(closed_, [this] {
    loop_.request_stop();
    fw_->Wake();
    // Joined here, so a report that runs now ends before Close returns.
    if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
    std::lock_guard lock(mu_);
    timers_.clear();
  });
}

std::set<std::string> Watcher::Watched() const {
  std::lock_guard lock(watch_mu_);
  return watched_;
}

void Watcher::Run(std::stop_token stop) {
  std::vector<platform::DirEvent> events;
  std::chrono::milliseconds wait{-1};
  while (!stop.stop_requested()) {
    events.clear();
    const bool woken = !fw_->Wait(wait, events);
    if (stop.stop_requested()) return;
    (void)woken;
    Handle(events);
    wait = FireDue();
  }
}

void Watcher::Handle(const std::vector<platform::DirEvent>& events) {
  for (const auto& ev : events) {
    switch (ev.kind) {
      case platform::DirEvent::Kind::kChanged:
        Debounce(ev.folder);
        break;
      case platform::DirEvent::Kind::kFolderGone:
        // Its watched sub-folders were moved or deleted with it.
        for (const std::string& path : TakeBelow(ev.folder)) fw_->Remove(path);
        break;
      case platform::DirEvent::Kind::kOverflow:
        for (const std::string& path : Watched()) Debounce(std::string(path));
        break;
    }
  }
}

void Watcher::Debounce(const std::string& folder) {
  std::lock_guard lock(mu_);
  timers_[folder] = Clock::now() + kDebounce;
}

std::chrono::milliseconds Watcher::FireDue() {
  std::vector<std::string> due;
  std::chrono::milliseconds next{-1};
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->second <= now) {
        due.push_back(it->first);
        it = timers_.erase(it);
        continue;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(it->second - now);
      if (next.count() < 0 || left < next) next = left;
      ++it;
    }
  }
  for (const std::string& folder : due) {
    if (loop_.get_stop_token().stop_requested()) break;
    try {
      cb_(folder);
    } catch (const std::exception& e) {
      common::Log("fswatch", "report of {} failed: {}", folder, e.what());
    }
  }
  return next;
}

}  // namespace pendrel::fswatch
