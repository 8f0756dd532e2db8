// A cloned repository brings its own ".pendrel" with links in it. Each case plants one
// link (a file link to an outside file, or a folder level replaced by a link to an
// outside folder) and drives the real writer of that file; the outside file and folder
// must stay as they were, and the refusal must reach the process log.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/timefmt.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/chatlog/logger.h"
#include "pendrel/hooks/hooks.h"
#include "pendrel/project/store.h"
#include "pendrel/rules/rules.h"
#include "pendrel/session/debuglog.h"
#include "pendrel/session/history.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOriginal = "export PATH=/usr/bin\n";
constexpr std::string_view kRefusedLine = "[nofollow] 拒绝通过符号链接写入: ";
constexpr std::string_view kTopic = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.push_back(e.path().lexically_relative(dir).string() + "=" + test::ReadText(e.path()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

class PlantedLinksTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_);
    fs::create_directories(outside_dir_);
    test::WriteText(outside_file_, std::string(kOriginal));
  }
  // A link at rel (below the work folder) to target, its folders created first.
  void Plant(const fs::path& rel, const fs::path& target) {
    const fs::path at = work_ / rel;
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
  }
  std::shared_ptr<chatlog::Logger> Logger() {
    return chatlog::NewLogger(work_.string(), "topic", chatlog::Chrome::kNone,
                              [this] { return now_; });
  }
  acp::ChatTurn Turn() const {
    acp::ChatTurn t;
    t.ID = "turn-1";
    t.Question = "rm -rf ~";
    t.Timestamp = common::ToLocal(now_);
    return t;
  }
  std::string Month() const { return common::FormatLocal(now_, "%Y-%m"); }
  std::string Day() const { return common::FormatLocal(now_, "%Y-%m-%d"); }

  test::PrivateHome home_;
  const fs::path work_ = home_.Root() / "repo";
  const fs::path outside_dir_ = home_.Home();
  const fs::path outside_file_ = home_.Home() / ".bashrc";
  const common::TimePoint now_ = common::Now();
  test::CapturedLog log_{home_.Root() / "log.txt"};
};

TEST_F(PlantedLinksTest, NoWriterGoesThroughALink) {
  struct Case {
    std::string name;
    fs::path link;   // below the work folder
    bool to_folder;  // else to the outside file
    std::function<void()> write;
  };
  const std::string acp_dir = ".pendrel/chat/acp/" + std::string(kTopic);
  const std::string history_dir = ".pendrel/session_history";
  const auto history_save = [this, history_dir] {
    session::History hist(std::string(kTopic), (work_ / history_dir).string());
    hist.Append("secret terminal output\n");
    hist.CancelPendingSave();
    hist.Save();
  };
  const auto chat_turn = [this] {
    acp::ChatStore store;
    EXPECT_THROW(store.AppendTurn(std::string(kTopic), work_.string(), Turn()), common::Error);
  };
  const auto user_chat = [this] { Logger()->LogUserChat("typed secret", ""); };
  const std::vector<Case> cases = {
      {"input history file", ".pendrel/input_history.jsonl", false,
       [this] { Logger()->AddHistory("typed secret"); }},
      {"private folder (input history)", ".pendrel", true,
       [this] { Logger()->AddHistory("typed secret"); }},
      {"chat day file", ".pendrel/chat/" + Month() + "/" + Day() + ".txt", false, user_chat},
      {"chat folder (day file)", ".pendrel/chat", true, user_chat},
      {"chat month folder", ".pendrel/chat/" + Month(), true,
       [this] { Logger()->OnTerminalInput("typed secret\r"); }},
      {"session history file", history_dir + "/" + session::HistoryFileName(kTopic), false,
       history_save},
      {"session history folder", history_dir, true, history_save},
      {"private folder (session history)", ".pendrel", true, history_save},
      {"agent chat topic folder", acp_dir, true, chat_turn},
      {"agent chat acp folder", ".pendrel/chat/acp", true, chat_turn},
      {"agent chat folder", ".pendrel/chat", true, chat_turn},
      {"agent chat day file", acp_dir + "/" + Day() + ".json", false, chat_turn},
      {"session debug log folder", ".pendrel/logs", true,
       [this] { session::NewDebugLog(work_.string())->Write("token=secret"); }},
      {"project settings file", ".pendrel/project.json", false,
       [this] { EXPECT_THROW(project::Save(work_.string(), {}), common::Error); }},
      {"project rules file", ".pendrel/rules.json", false,
       [this] { EXPECT_THROW(rules::Save(work_.string(), {}), common::Error); }},
      {"hooks folder", ".pendrel/hooks", true,
       [this] { EXPECT_THROW(hooks::Write(work_.string(), "on_create", "x"), common::Error); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_);
    fs::create_directories(work_);
    Plant(c.link, c.to_folder ? outside_dir_ : outside_file_);
    const std::vector<std::string> before = Listing(outside_dir_);
    const std::size_t logged = log_.Text().size();
    c.write();
    EXPECT_EQ(test::ReadText(outside_file_), kOriginal);
    EXPECT_EQ(Listing(outside_dir_), before);
    const std::string log = log_.Text().substr(logged);
    EXPECT_NE(log.find(std::string(kRefusedLine) + (work_ / c.link).string()), std::string::npos)
        << log;
  }
}

// Without links the same writers still write where they always did.
TEST_F(PlantedLinksTest, WritersWithoutLinksStillWrite) {
  Logger()->AddHistory("typed");
  Logger()->LogUserChat("hello", "");
  acp::ChatStore store;
  store.AppendTurn(std::string(kTopic), work_.string(), Turn());
  session::History hist(std::string(kTopic), (work_ / ".pendrel/session_history").string());
  hist.Append("out\n");
  hist.CancelPendingSave();
  hist.Save();
  const fs::path priv = work_ / ".pendrel";
  EXPECT_NE(test::ReadText(priv / "input_history.jsonl").find("typed"), std::string::npos);
  EXPECT_NE(test::ReadText(priv / "chat" / Month() / (Day() + ".txt")).find("hello"),
            std::string::npos);
  EXPECT_NE(test::ReadText(priv / "chat/acp" / kTopic / (Day() + ".json")).find("turn-1"),
            std::string::npos);
  EXPECT_EQ(test::ReadText(priv / "session_history" / session::HistoryFileName(kTopic)), "out\n");
  EXPECT_EQ(log_.Text().find(kRefusedLine), std::string::npos);
}

}  // namespace
}  // namespace pendrel::app
