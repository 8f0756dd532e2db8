#include "pendrel/settings/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/fileio.h"
#include "common/json.h"
#include "common/random.h"
#include "pendrel/settings/builtin.h"
#include "tests/support/source_path.h"
#include "tests/support/test_support.h"

// Test records name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pendrel::settings {
namespace {

namespace fs = std::filesystem;
using common::Json;

const fs::path kTestData = pendrel::test::SourcePath("pendrel/settings") / "testdata";

std::string Slurp(const fs::path& p) { return test::ReadText(p); }

struct stat Stat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  return keys;
}

// A memory file system where there is one: the concurrency tests write hundreds of
// times, and each write flushes to disk.
fs::path TestBase() {
  const fs::path shm = "/dev/shm";
  if (fs::is_directory(shm) && ::access(shm.c_str(), W_OK) == 0) return shm;
  return fs::temp_directory_path();
}

// A private home: the roaming-base variables and TMPDIR point into a fresh folder, and
// the data directory lies inside it.
class SettingsStoreTest : public testing::Test {
 protected:
  test::PrivateHome home_{TestBase()};
  const fs::path root_ = home_.Root();
  const fs::path data_ = home_.DataDir();

  fs::path File() const { return data_ / "settings.json"; }
  void WriteRaw(std::string_view text) const {
    fs::create_directories(data_);
    std::ofstream(File(), std::ios::binary | std::ios::trunc) << text;
  }
  // Sets the file's modification time to its current one plus delta, so a change is
  // seen without waiting for the clock.
  void BumpMtime(std::chrono::seconds delta) const {
    const struct stat st = Stat(File());
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += delta.count();
    ASSERT_EQ(::utimensat(AT_FDCWD, File().c_str(), times, 0), 0);
  }
  std::vector<fs::path> SetAside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data_)) {
      if (e.path().filename().string().starts_with("settings.json.corrupt-"))
        out.push_back(e.path());
    }
    return out;
  }
  Json OnDisk() const { return common::ParseJson(Slurp(File())); }
};

TEST_F(SettingsStoreTest, FirstStartWritesTheBuiltinDocument) {
  auto store = NewStore(data_);
  EXPECT_TRUE(fs::is_directory(data_));
  EXPECT_EQ(Slurp(File()), Slurp(kTestData / "first_start_settings.json"));
  EXPECT_EQ(Stat(File()).st_mode & 0777, 0600u);

  EXPECT_EQ(store->Get(), BuiltinSettings());  // not normalised until the first reload
  store->ReloadIfChanged();
  const Settings s = store->Get();
  EXPECT_EQ(s.bridgePort, 19721);
  EXPECT_EQ(s.agentHealthPort, 19720);
  EXPECT_EQ(s.agentAuthUrl, "http://127.0.0.1:8766");

  store->Save(s);
  const Json disk = OnDisk();
  EXPECT_EQ(disk["bridgePort"], 19721);
  EXPECT_EQ(disk["agentLogFile"], "%APPDATA%/Pendrel/agent.log");
  EXPECT_EQ(Stat(File()).st_mode & 0777, 0600u);
}

TEST_F(SettingsStoreTest, ExistingFileIsNormalisedInMemoryOnly) {
  const std::string text = R"({"tools": [{"id": "mine", "enabled": true}], "closeAction": "exit"})";
  WriteRaw(text);
  auto store = NewStore(data_);
  EXPECT_EQ(Slurp(File()), text);
  const Settings s = store->Get();
  EXPECT_EQ(s.closeAction, "exit");
  EXPECT_EQ(s.tools.size(), 12u);
  EXPECT_EQ(s.tools[0].Kind, "other");
}

TEST_F(SettingsStoreTest, KeysTheRecordDoesNotCarrySurviveEveryWrite) {
  WriteRaw(R"({"agentE2eRequired": false, "closeAction": "exit", "futureKey": {"a": 1},
              "sshPathHistory": ["ssh://h/old"], "notifySoundOn": true})");
  auto store = NewStore(data_);
  const auto check = [&](const char* step) -> Json {
    SCOPED_TRACE(step);
    const Json disk = OnDisk();
    std::vector<std::string> keys = Keys(disk);
    if (keys.size() < 2) {
      ADD_FAILURE() << disk;
      return disk;
    }
    EXPECT_EQ(keys[keys.size() - 2], "agentE2eRequired");
    EXPECT_EQ(keys.back(), "futureKey");
    EXPECT_EQ(disk["agentE2eRequired"], false);
    EXPECT_EQ(disk["futureKey"], Json::parse(R"({"a": 1})"));
    return disk;
  };
  Settings s = store->Get();
  s.notifySoundOn = std::nullopt;
  store->Save(s);
  EXPECT_FALSE(check("save").contains("notifySoundOn"));
  store->AddSSHPath("ssh://h/new");
  EXPECT_EQ(check("add")["sshPathHistory"], Json::array({"ssh://h/new", "ssh://h/old"}));
  store->DeleteSSHPath("ssh://h/new");
  store->DeleteSSHPath("ssh://h/old");
  EXPECT_FALSE(check("delete").contains("sshPathHistory"));
  s = store->Get();
  s.notifySoundOn = false;
  s.closeAction.clear();
  s.tagOrder.reset();
  store->Save(s);
  const Json disk = check("save again");
  EXPECT_EQ(disk["notifySoundOn"], false);
  EXPECT_EQ(disk["closeAction"], "");
  EXPECT_TRUE(disk["tagOrder"].is_null());
  store->ReloadIfChanged();
  EXPECT_FALSE(store->Get().IsNotifySoundOn());
}

TEST_F(SettingsStoreTest, SshPathHistory) {
  auto store = NewStore(data_);
  for (const char* p : {"ssh://a", "ssh://b", "ssh://c"}) store->AddSSHPath(p);
  EXPECT_EQ(store->GetSSHPathHistory(), (StringList{"ssh://c", "ssh://b", "ssh://a"}));
  store->AddSSHPath("ssh://a");
  EXPECT_EQ(store->GetSSHPathHistory(), (StringList{"ssh://a", "ssh://c", "ssh://b"}));

  for (int i = 0; i < 30; ++i) store->AddSSHPath("ssh://n" + std::to_string(i));
  StringList history = store->GetSSHPathHistory();
  ASSERT_EQ(history.size(), 30u);
  EXPECT_EQ(history.front(), "ssh://n29");
  EXPECT_EQ(history.back(), "ssh://n0");
  EXPECT_EQ(OnDisk()["sshPathHistory"], Json(history));

  // An empty path writes nothing: the file is the same inode (writes replace it).
  const ino_t before = Stat(File()).st_ino;
  store->AddSSHPath("");
  EXPECT_EQ(Stat(File()).st_ino, before);
  store->DeleteSSHPath("ssh://never");
  EXPECT_NE(Stat(File()).st_ino, before);  // written even when nothing was removed

  Settings s = store->Get();
  s.sshPathHistory = {"ssh://only"};
  store->Save(s);
  store->DeleteSSHPath("ssh://only");
  EXPECT_TRUE(store->GetSSHPathHistory().empty());
  EXPECT_FALSE(OnDisk().contains("sshPathHistory"));
}

// A write that fails as on a full disk: the change is answered with the error and taken
// back, so neither a read nor the next successful write sees it.
TEST_F(SettingsStoreTest, FailedWriteTakesTheChangeBack) {
  struct Case {
    const char* name;
    std::function<void(Store&)> change;
  };
  const std::vector<Case> cases = {
      {"Save",
       [](Store& s) {
         Settings next = s.Get();
         next.sshPathHistory = {"ssh://refused"};
         s.Save(next);
       }},
      {"AddSSHPath", [](Store& s) { s.AddSSHPath("ssh://refused"); }},
      {"DeleteSSHPath", [](Store& s) { s.DeleteSSHPath("ssh://kept"); }},
  };
  constexpr std::uint64_t kLimitBytes = 16;  // far below the document
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    auto store = NewStore(data_);
    store->AddSSHPath("ssh://kept");
    const StringList before = store->GetSSHPathHistory();
    {
      test::FileSizeLimit full(kLimitBytes);
      EXPECT_THROW(c.change(*store), common::Error);
    }
    EXPECT_EQ(store->GetSSHPathHistory(), before);
    store->AddSSHPath("");                // writes nothing
    store->DeleteSSHPath("ssh://never");  // a later write that succeeds
    EXPECT_EQ(store->GetSSHPathHistory(), before);
    EXPECT_EQ(OnDisk()["sshPathHistory"], Json(before));
  }
}

TEST_F(SettingsStoreTest, FindToolAndExecutors) {
  auto store = NewStore(data_);
  EXPECT_EQ(store->FindTool("codex")->Name, "Codex");
  EXPECT_EQ(store->FindTool("nope")->ID, "orvane");
  Settings s = store->Get();
  for (CLITool& t : s.tools) t.Enabled = false;
  store->Save(s);  // kilocode comes back enabled
  EXPECT_EQ(store->FindTool("nope")->ID, "kilocode");
  EXPECT_EQ(store->FindTool("codex")->ID, "codex");  // an exact match needs no enabled flag

  std::vector<CLITool> tools = {CLITool{.ID = "a"}, CLITool{.ID = "b"}};
  EXPECT_FALSE(FindToolIn(tools, "c").has_value());
  EXPECT_EQ(FindToolIn(tools, "b")->ID, "b");

  EXPECT_EQ(store->FindExecutors(".py").size(), 1u);
  EXPECT_TRUE(store->FindExecutors(".PY").empty());
  s = store->Get();
  s.fileExecutors = {FileExecutor{.id = "1", .extensions = StringList{".sh", ".py"}},
                     FileExecutor{.id = "2", .extensions = std::nullopt},
                     FileExecutor{.id = "3", .extensions = StringList{".py"}}};
  store->Save(s);
  const auto found = store->FindExecutors(".py");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "1");
  EXPECT_EQ(found[1].id, "3");
}

TEST_F(SettingsStoreTest, ReloadIfChangedFollowsTheModificationTime) {
  WriteRaw(R"({"closeAction": "exit"})");
  auto store = NewStore(data_);
  const struct stat first = Stat(File());

  // Same modification time: not strictly later, so not re-read.
  WriteRaw(R"({"closeAction": "minimize", "bridgePort": 7})");
  struct timespec times[2] = {first.st_atim, first.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, File().c_str(), times, 0), 0);
  store->ReloadIfChanged();
  EXPECT_EQ(store->Get().closeAction, "exit");

  BumpMtime(std::chrono::seconds(2));
  store->ReloadIfChanged();
  Settings s = store->Get();
  EXPECT_EQ(s.closeAction, "minimize");
  EXPECT_EQ(s.bridgePort, 7);
  EXPECT_EQ(s.tools.size(), 11u);  // normalised

  // An undecodable change keeps the record; the next change is read again.
  WriteRaw(R"({"closeAction": 5})");
  BumpMtime(std::chrono::seconds(4));
  store->ReloadIfChanged();
  EXPECT_EQ(store->Get().closeAction, "minimize");
  WriteRaw(R"({"closeAction": "ask"})");
  BumpMtime(std::chrono::seconds(6));
  store->ReloadIfChanged();
  EXPECT_EQ(store->Get().closeAction, "ask");
}

TEST_F(SettingsStoreTest, UndecodableFileIsSetAsideNeverOverwritten) {
  const char* cases[] = {"{not json", R"({"bridgePort": "x", "agentE2eRequired": false})", ""};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    fs::remove_all(data_);
    WriteRaw(text);
    auto store = NewStore(data_);
    const auto aside = SetAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(std::regex_match(aside[0].filename().string(),
                                 std::regex(R"(settings\.json\.corrupt-\d{8}-\d{6})")));
    EXPECT_EQ(Slurp(aside[0]), text);
    const Json disk = OnDisk();
    EXPECT_EQ(disk["tools"].size(), 11u);
    // Keys of a readable object are kept even when its record part is broken.
    EXPECT_EQ(disk.contains("agentE2eRequired"),
              std::string_view(text).find("agentE2e") != std::string_view::npos);
  }

  // Broken while running: the next write sets it aside as well.
  fs::remove_all(data_);
  auto store = NewStore(data_);
  WriteRaw("[garbage");
  store->AddSSHPath("ssh://x");
  const auto aside = SetAside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(Slurp(aside[0]), "[garbage");
  EXPECT_EQ(OnDisk()["sshPathHistory"], Json::array({"ssh://x"}));
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A file whose deepest value is `depth` levels down (the document is one): read at the
// limit, its unknown key kept; beyond it set aside like any undecodable file.
TEST_F(SettingsStoreTest, NestingDeeperThanTheLimitIsSetAsideAtStart) {
  constexpr int kDeep = 100'000;  // far past what recursion over the value would survive
  for (const int depth : {common::kMaxJsonDepth, common::kMaxJsonDepth + 1, kDeep}) {
    SCOPED_TRACE(depth);
    fs::remove_all(data_);
    const std::string text = R"({"closeAction":"exit","deep":)" + Nested(depth - 1) + "}";
    WriteRaw(text);
    auto store = NewStore(data_);
    if (depth <= common::kMaxJsonDepth) {
      EXPECT_EQ(store->Get().closeAction, "exit");
      store->AddSSHPath("ssh://x");
      EXPECT_EQ(OnDisk()["deep"], common::ParseJson(Nested(depth - 1)));
      EXPECT_TRUE(SetAside().empty());
      continue;
    }
    EXPECT_EQ(store->Get().closeAction, BuiltinSettings().closeAction);
    const auto aside = SetAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(Slurp(aside[0]), text);
    EXPECT_EQ(OnDisk()["tools"].size(), 11u);
    EXPECT_FALSE(OnDisk().contains("deep"));
    // The next start reads the new file without setting another aside.
    EXPECT_EQ(NewStore(data_)->Get().closeAction, BuiltinSettings().closeAction);
    EXPECT_EQ(SetAside().size(), 1u);
  }
}

TEST_F(SettingsStoreTest, UnreadableFileIsNeverReplaced) {
  // A folder in the file's place cannot be read (even by root) and must survive.
  fs::create_directories(File());
  std::ofstream(File() / "keep") << "x";
  auto store = NewStore(data_);
  EXPECT_EQ(store->Get(), BuiltinSettings());
  Settings s = store->Get();
  s.closeAction = "exit";
  EXPECT_THROW(store->Save(s), common::Error);
  EXPECT_EQ(store->Get(), BuiltinSettings());  // the refused change is taken back
  EXPECT_TRUE(fs::is_regular_file(File() / "keep"));
  EXPECT_TRUE(SetAside().empty());
}

TEST_F(SettingsStoreTest, UnwritableDataDirectory) {
  fs::create_directories(root_);
  std::ofstream(root_ / "plain") << "x";
  auto store = NewStore(root_ / "plain" / "Pendrel");  // its parent is a regular file
  EXPECT_EQ(store->Get(), BuiltinSettings());
  EXPECT_THROW(store->AddSSHPath("ssh://x"), common::Error);
  EXPECT_TRUE(store->GetSSHPathHistory().empty());
}

// Eight writers each add their own paths and delete all but their two newest, while a
// reader reloads: any update lost or resurrected shows in the final history.
TEST_F(SettingsStoreTest, ConcurrentHistoryChangesLoseNoUpdate) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  auto store = NewStore(data_);
  const auto path = [](int t, int k) {
    return "ssh://t" + std::to_string(t) + "/p" + std::to_string(k);
  };
  std::atomic<int> missing{0};
  std::atomic<bool> done{false};
  // What a thread throws fails the test here instead of ending the test program.
  std::thread reader([&] {
    EXPECT_EQ(test::ErrorOf([&] {
                while (!done) {
                  store->ReloadIfChanged();
                  if (store->Get().tools.size() != 11u) ++missing;
                }
              }),
              "");
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      EXPECT_EQ(test::ErrorOf([&] {
                  for (int k = 0; k < kRounds; ++k) {
                    store->AddSSHPath(path(t, k));
                    const StringList h = store->GetSSHPathHistory();
                    if (std::ranges::find(h, path(t, k)) == h.end()) ++missing;
                    if (k >= 2) store->DeleteSSHPath(path(t, k - 2));
                  }
                }),
                "");
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(missing, 0);

  const StringList history = store->GetSSHPathHistory();
  std::set<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    want.insert({path(t, kRounds - 1), path(t, kRounds - 2)});
    const auto newest = std::ranges::find(history, path(t, kRounds - 1));
    const auto older = std::ranges::find(history, path(t, kRounds - 2));
    EXPECT_LT(newest, older) << t;
  }
  EXPECT_EQ(std::set<std::string>(history.begin(), history.end()), want);
  EXPECT_EQ(history.size(), want.size());
  EXPECT_EQ(OnDisk()["sshPathHistory"], Json(history));
}

// Whole-record saves from eight threads: the file always ends as the last save left it.
TEST_F(SettingsStoreTest, ConcurrentSavesEndInTheLastRecord) {
  WriteRaw(R"({"agentE2eRequired": false})");
  auto store = NewStore(data_);
  const Settings base = store->Get();
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      // What a thread throws fails the test here instead of ending the test program.
      EXPECT_EQ(test::ErrorOf([&] {
                  for (int k = 0; k < 50; ++k) {
                    Settings s = base;
                    s.closeAction = "t" + std::to_string(t) + "-" + std::to_string(k);
                    s.tagOrder = StringList(static_cast<std::size_t>(k % 5), "tag");
                    store->Save(s);
                  }
                }),
                "");
    });
  }
  for (auto& w : writers) w.join();
  const Settings last = store->Get();
  EXPECT_TRUE(last.closeAction.ends_with("-49")) << last.closeAction;
  Json want = last;
  want["agentE2eRequired"] = false;
  EXPECT_EQ(Slurp(File()), common::DumpPretty(want));
}

// A process killed in the middle of saving leaves the previous or the new document,
// never a torn one. The child reports its first save, so every kill lands in the loop.
TEST_F(SettingsStoreTest, KilledWriterNeverTearsTheFile) {
  constexpr int kRounds = 20;
  auto store = NewStore(data_);
  store->ReloadIfChanged();
  store->Save(store->Get());  // file and memory now differ only in what the child changes
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < kRounds; ++round) {
    const std::string before = Slurp(File());
    const bool killed = test::KillWriterMidway(
        [&](const std::function<void()>& ready) {
          for (int i = 0; i < 1'000'000; ++i) {
            Settings s = store->Get();
            s.closeAction = "run-" + std::to_string(round) + "-" + std::to_string(i);
            store->Save(s);
            if (i == 0) ready();
          }
        },
        std::chrono::microseconds(15000), rng);
    ASSERT_TRUE(killed) << "the writer ended on its own or never saved";

    const std::string after = Slurp(File());
    Json doc;
    ASSERT_NO_THROW(doc = common::ParseJson(after)) << after;
    ASSERT_NE(after, before);  // at least the first save happened
    const std::string action = doc["closeAction"].get<std::string>();
    EXPECT_TRUE(std::regex_match(action, std::regex("run-" + std::to_string(round) + "-\\d+")))
        << action;
    Json want = common::ParseJson(before);
    want["closeAction"] = action;
    EXPECT_EQ(after, common::DumpPretty(want));
  }
}

}  // namespace
}  // namespace pendrel::settings
