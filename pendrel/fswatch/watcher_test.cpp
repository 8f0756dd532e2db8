#include "pendrel/fswatch/watcher.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pendrel::fswatch {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The reports of one watcher, with the time each came.
class Reports {
 public:
  Watcher::Callback Sink() {
    return [this](const std::string& folder) {
      std::lock_guard lock(mu_);
      got_.push_back({folder, Clock::now()});
    };
  }
  std::size_t Count(const std::string& folder) const {
    std::lock_guard lock(mu_);
    return std::count_if(got_.begin(), got_.end(), [&](const auto& r) { return r.first == folder; });
  }
  Clock::time_point First(const std::string& folder) const {
    std::lock_guard lock(mu_);
    for (const auto& r : got_) {
      if (r.first == folder) return r.second;
    }
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> got_;
};

// The kernel watches of this process's inotify descriptors, from /proc/self/fdinfo.
int KernelWatches() {
  int watches = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(info, line);) watches += line.starts_with("inotify wd:");
  }
  return watches;
}

class FswatchWatcher : public ::testing::Test {
 protected:
  std::string Dir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return (root_ / rel).string();
  }
  void Touch(const std::string& rel) { test::WriteText(root_ / rel, "x"); }
  // Reports are due in deadline order, so once a change made later in another folder has
  // been reported, any further report of an earlier burst would have come already.
  // The marker lies outside the root, so making it changes nothing watched.
  void Settle(Watcher& w, Reports& r) {
    const fs::path marker = home_.Root() / ("marker-" + std::to_string(++markers_));
    fs::create_directories(marker);
    w.AddDir(marker.string());
    test::WriteText(marker / "m", "x");
    ASSERT_TRUE(test::Eventually([&] { return r.Count(marker.string()) > 0; }));
  }
  test::PrivateHome home_;
  const fs::path root_ = home_.Root() / "p";
  int markers_ = 0;
};

TEST_F(FswatchWatcher, ABurstIsOneReportAQuietPeriodAfterItsLastChangeAndTwoFoldersTwo) {
  Reports r;
  const std::string root = Dir("");
  const std::string src = Dir("src");
  auto w = Watcher::New(root_.string(), r.Sink());
  w->AddDir(src);
  for (int i = 0; i < 10; ++i) Touch("src/f" + std::to_string(i));
  const auto last_write = Clock::now();
  Touch("top.txt");
  ASSERT_TRUE(test::Eventually([&] { return r.Count(src) > 0 && r.Count(root_.string()) > 0; }));
  EXPECT_GE(r.First(src) - last_write, kDebounce - 5ms);
  Settle(*w, r);
  EXPECT_EQ(r.Count(src), 1u);
  EXPECT_EQ(r.Count(root_.string()), 1u);
  (void)root;
}

TEST_F(FswatchWatcher, SkippedNamesSpellingsAndRemovalBelowAFolder) {
  Reports r;
  auto w = Watcher::New(Dir(".hidden-root"), r.Sink());  // the root is never skipped
  const int base = KernelWatches();
  for (const std::string name : {"node_modules", ".git", "build", "venv"}) w->AddDir(Dir(name));
  w->AddDir("");
  EXPECT_EQ(w->Watched(), std::set<std::string>{(root_ / ".hidden-root").string()});

  const std::string src = Dir("src");
  const std::string twice = root_.string() + "//src";
  w->AddDir(src);
  w->AddDir(twice);
  w->AddDir(src);
  EXPECT_EQ(KernelWatches(), base + 1);  // two spellings, one kernel watch
  w->RemoveDir(twice);
  EXPECT_EQ(KernelWatches(), base + 1);
  Touch("src/a");
  ASSERT_TRUE(test::Eventually([&] { return r.Count(src) > 0; }));

  w->AddDir(Dir("src/a-dir"));
  w->AddDir(Dir("srcx"));
  w->RemoveDir(src + "/");
  EXPECT_EQ(w->Watched(), (std::set<std::string>{(root_ / ".hidden-root").string(),
                                                  (root_ / "srcx").string()}));
  EXPECT_EQ(KernelWatches(), base + 1);
}

TEST_F(FswatchWatcher, AMovedOrDeletedFolderIsForgotten) {
  Reports r;
  auto w = Watcher::New(Dir(""), r.Sink());
  w->AddDir(Dir("moved"));
  w->AddDir(Dir("moved/inner"));
  w->AddDir(Dir("deleted"));
  fs::rename(root_ / "moved", root_ / "elsewhere");
  fs::remove(root_ / "deleted");
  ASSERT_TRUE(test::Eventually([&] { return w->Watched().size() == 1; }));
  // Watching the new place works as for any folder.
  w->AddDir((root_ / "elsewhere").string());
  Touch("elsewhere/x");
  EXPECT_TRUE(test::Eventually([&] { return r.Count((root_ / "elsewhere").string()) > 0; }));
}

TEST_F(FswatchWatcher, NoReportAfterCloseReturns) {
  // A pending report dies with Close.
  Reports pending;
  auto w = Watcher::New(Dir("a"), pending.Sink());
  Touch("a/1");
  w->Close();
  w->Close();
  Reports later;
  auto other = Watcher::New((root_ / "a").string(), later.Sink());
  Touch("a/2");
  ASSERT_TRUE(test::Eventually([&] { return later.Count((root_ / "a").string()) > 0; }));
  EXPECT_EQ(pending.Count((root_ / "a").string()), 0u);

  // A running report ends before Close returns.
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<bool> finished{false};
  auto slow = Watcher::New((root_ / "a").string(), [&](const std::string&) {
    entered.set_value();
    go.wait();
    finished = true;
  });
  Touch("a/3");
  entered.get_future().wait();
  auto closing = std::async(std::launch::async, [&] {
    slow->Close();
    return finished.load();
  });
  release.set_value();
  EXPECT_TRUE(closing.get());
}

TEST(FswatchNotifier, AnOverflowIsReportedAsSuch) {
  test::PrivateHome home;
  auto n = platform::DirNotifier::Create();
  ASSERT_TRUE(n->Add(home.Root().string()));
  // More events than the kernel queues (fs.inotify.max_queued_events, 16384 by default).
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  int limit = 16384;
  limit_file >> limit;
  for (int i = 0; i <= limit / 2 + 1; ++i) test::WriteText(home.Root() / ("f" + std::to_string(i)), "");
  std::vector<platform::DirEvent> events;
  EXPECT_TRUE(n->Wait(std::chrono::milliseconds(0), events));
  bool overflow = false;
  for (const auto& e : events) overflow |= e.kind == platform::DirEvent::Kind::kOverflow;
  EXPECT_TRUE(overflow);
  n->Wake();
  events.clear();
  EXPECT_FALSE(n->Wait(std::chrono::milliseconds(-1), events));
}

}  // namespace
}  // namespace pendrel::fswatch
