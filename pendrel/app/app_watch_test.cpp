// The hub's directory watchers through the binding table: events to the page, one
// watcher per topic, none for remote or unknown topics, and the ends of a watch.
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/app/app.h"
#include "pendrel/app/bindings.h"
#include "pendrel/app/hub_test.h"
#include "pendrel/platform/shell.h"
#include "pendrel/topic/store.h"
#include "tests/support/event_shell.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using J = common::Json;

class EventShell : public test::EventShell {
 public:
  std::size_t Count(const std::string& name, const J& values) {
    const auto events = Events();
    return std::count(events.begin(), events.end(), std::make_pair(name, values));
  }
};

int InotifyFds() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify";
  }
  return n;
}

class AppWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFreeBridgePort(home_);
    hub_ = NewApp();
    hub_->Startup(shell_);
    fs::create_directories(work_ / "src");
    topic_ = hub_->TopicStore()->Create("w", "", work_.string(), "codex", "", "", "", "cli")->id;
  }
  void TearDown() override {
    if (hub_) hub_->Shutdown();
  }
  J Call(const std::string& method, J args) { return CallBinding(*hub_, method, args); }
  bool Reported(const std::string& folder) {
    return shell_->Count("fs:changed:" + topic_, J::array({folder})) > 0;
  }

  test::PrivateHome home_;
  const fs::path work_ = home_.Root() / "work";
  std::shared_ptr<EventShell> shell_ = std::make_shared<EventShell>();
  std::shared_ptr<App> hub_;
  std::string topic_;
};

TEST_F(AppWatch, ChangesInWatchedFoldersReachThePageAndOneWatcherPerTopic) {
  const int before = InotifyFds();
  Call("StartWatch", J::array({topic_}));
  Call("StartWatch", J::array({topic_}));
  EXPECT_EQ(InotifyFds(), before + 1);
  Call("WatchAddDir", J::array({topic_, (work_ / "src").string()}));
  test::WriteText(work_ / "src" / "a.txt", "x");
  test::WriteText(work_ / "top.txt", "x");
  EXPECT_TRUE(test::Eventually([&] { return Reported((work_ / "src").string()); }));
  EXPECT_TRUE(test::Eventually([&] { return Reported(work_.string()); }));

  Call("WatchRemoveDir", J::array({topic_, (work_ / "src").string()}));
  Call("StopWatch", J::array({topic_}));
  Call("StopWatch", J::array({topic_}));
  EXPECT_EQ(InotifyFds(), before);
}

TEST_F(AppWatch, NoWatcherForUnknownOrRemoteTopicsAndEndsWithTopicAndHub) {
  const int before = InotifyFds();
  EXPECT_TRUE(Call("StartWatch", J::array({"no-such-topic"})).is_null());
  Call("WatchAddDir", J::array({"no-such-topic", work_.string()}));
  const auto remote = hub_->TopicStore()->Create("r", "", "ssh://u@127.0.0.1:1/x", "codex", "", "", "", "cli");
  Call("StartWatch", J::array({remote->id}));
  EXPECT_EQ(InotifyFds(), before);

  Call("StartWatch", J::array({topic_}));
  EXPECT_EQ(InotifyFds(), before + 1);
  hub_->DeleteTopic(topic_);
  EXPECT_EQ(InotifyFds(), before);

  const auto other = hub_->TopicStore()->Create("o", "", work_.string(), "codex", "", "", "", "cli");
  Call("StartWatch", J::array({other->id}));
  EXPECT_EQ(InotifyFds(), before + 1);
  hub_->Shutdown();
  EXPECT_EQ(InotifyFds(), before + 1);  // closed, not yet destroyed: the entry stays
  hub_.reset();
  EXPECT_EQ(InotifyFds(), before);
}

}  // namespace
}  // namespace pendrel::app
