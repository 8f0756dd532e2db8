/*
 * Runs load, save and update cycles on real files in a private folder and checks the exact bytes,
 * modes and log lines they leave. The fixture fixes one work directory and the path of its
 * project.json but creates neither. Tests plant content with Put and read results with Slurp, so
 * both ends bypass the store code under test. The last test runs such cycles from several threads
 * on one file, reached by two different paths.
 */
#include "pendrel/project/store.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/project/paths.h"
#include "pendrel/project/test_env.h"
#include "tests/support/test_support.h"

namespace pendrel::project {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a match with a non-empty expected text also
// proves that the file exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Permission bits without the file type, so the result compares directly with 0600 or 0644.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Matches by prefix because the rest of the name holds the time of the renaming. The folder must
// exist, or the iterator throws.
std::vector<fs::path> SetAside(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("project.json.corrupt-")) out.push_back(e.path());
  }
  return out;
}

class ProjectStore : public ProjectEnvTest {
 protected:
  void SetUp() override {
    // Must run first: it sets root_, from which both paths below are built.
    ProjectEnvTest::SetUp();
    work_dir_ = (root_ / "work" / "proj").string();
    file_ = root_ / "work" / "proj" / ".pendrel" / "project.json";
  }
  std::string work_dir_;
  fs::path file_;
};

TEST_F(ProjectStore, MissingFileIsEmptyAndCreatesNothing) {
  EXPECT_EQ(common::DumpPretty(common::Json(Load(work_dir_))), "{}");
  EXPECT_FALSE(fs::exists(root_ / "work"));
}

// The contents fail at different points: as JSON text, by the type of a member, by the type of the
// top level, and by nesting depth.
TEST_F(ProjectStore, UndecodableFileIsSetAsideNotLost) {
  // The last is nested far deeper than any JSON from outside may be.
  const std::string contents[] = {"this is not json", R"({"sessionIds": 7})", "[1, 2]",
                                  R"({"x": )" + std::string(100'000, '[') +
                                      std::string(100'000, ']') + "}"};
  for (const std::string& content : contents) {
    // Without a fresh folder, files set aside for earlier contents would be counted below as well.
    fs::remove_all(file_.parent_path());
    Put(file_, content);
    Config c = Load(work_dir_);
    EXPECT_TRUE(c.sessionIds.empty() && c.acpModes.empty()) << content.substr(0, 40);
    const std::vector<fs::path> aside = SetAside(file_.parent_path());
    ASSERT_EQ(aside.size(), 1u) << content.substr(0, 40);
    EXPECT_EQ(Slurp(aside[0]), content);
    EXPECT_FALSE(fs::exists(file_));

    c.SetACPMode("codex", "auto");
    Save(work_dir_, c);
    EXPECT_EQ(Slurp(file_), "{\n  \"acpModes\": {\n    \"codex\": \"auto\"\n  }\n}");
    EXPECT_EQ(Slurp(aside[0]), content);
  }
  EXPECT_NE(LogText().find("[project] unreadable"), std::string::npos);
}

TEST_F(ProjectStore, OtherReadErrorsThrow) {
  fs::create_directories(file_);  // project.json is a folder
  EXPECT_THROW((void)Load(work_dir_), common::Error);
  // A read error says nothing about the content, so the entry must keep its name.
  EXPECT_TRUE(SetAside(file_.parent_path()).empty());

  Put(root_ / "plain", "x");  // a work directory below a regular file
  EXPECT_THROW((void)Load((root_ / "plain").string()), common::Error);
  EXPECT_THROW(Save((root_ / "plain").string(), Config{}), common::Error);
}

TEST_F(ProjectStore, UnknownKeysSurviveLoadChangeSave) {
  Put(file_, R"({"future": {"x": 1}, "sessionId": "old"})");
  Update(work_dir_, [](Config& c) { c.SetSessionID("claude-code", "new"); });
  // The unknown "future" is kept and written after the known keys, while the "sessionId" of the
  // input is not written back.
  EXPECT_EQ(Slurp(file_),
            "{\n  \"sessionIds\": {\n    \"claude-code\": \"new\"\n  },\n"
            "  \"future\": {\n    \"x\": 1\n  }\n}");
}

TEST_F(ProjectStore, SaveLogsSessionIdsAndSaveDirDoesNot) {
  Config c;
  c.SetSessionID("codex", "abc");
  // An empty id must give no log line, whether or not the record keeps the entry.
  c.SetSessionID("kilo", "");
  Save(work_dir_, c);
  const fs::path tab = root_ / "tabdir";
  SaveDir(tab.string(), c);
  const std::string log = LogText();
  EXPECT_NE(log.find("[project] Save workDir=proj tool=codex sessionID=abc\n"), std::string::npos);
  EXPECT_EQ(log.find("tool=kilo"), std::string::npos);
  EXPECT_EQ(log.find("[project] Save"), log.rfind("[project] Save"));  // one line only
  // The id did reach the file, so SaveDir differs from Save in logging, not in what it stores.
  EXPECT_EQ(LoadDir(tab.string()).GetSessionID("codex"), "abc");
  EXPECT_EQ(ModeOf(tab / "project.json"), 0644u);
}

TEST_F(ProjectStore, CredentialsMakeFilePrivate) {
  Update(work_dir_, [](Config& c) { c.SetSSHCred("root@h:22", "pw"); });
  EXPECT_EQ(ModeOf(file_), 0600u);
  // Only the file becomes private; its folder keeps the ordinary mode.
  EXPECT_EQ(ModeOf(file_.parent_path()), 0755u);
  EXPECT_EQ(Load(work_dir_).GetSSHCred("root@h:22"), "pw");
  Update(work_dir_, [](Config& c) { c.DeleteSSHCred("root@h:22"); });
  // The mode is chosen anew at each save, so deleting the last credential brings 0644 back.
  EXPECT_EQ(ModeOf(file_), 0644u);
  // An emptied credentials map is left out of the file, not written as an empty object.
  EXPECT_EQ(Slurp(file_), "{}");
}

TEST_F(ProjectStore, RemoteWorkDirWritesMirror) {
  const std::string remote = "ssh://root@10.0.0.5/srv/app";
  Update(remote, [](Config& c) { c.sshStartupScript = "echo hi"; });
  EXPECT_EQ(ConfigFile(remote), fs::path(LocalPendrelDir(remote)) / "project.json");
  EXPECT_EQ(Slurp(ConfigFile(remote)), "{\n  \"sshStartupScript\": \"echo hi\"\n}");
  EXPECT_TRUE(fs::exists(data_dir_ / "ssh_projects"));
}

TEST_F(ProjectStore, FailedChangeWritesNothing) {
  Put(file_, R"({"toolId": "t"})");
  // Names the private folder directly, so UpdateDir works on the same project.json that Put wrote.
  EXPECT_THROW(UpdateDir(file_.parent_path().string(), [](Config&) { throw common::Error("no"); }),
               common::Error);
  // The planted text is on one line and a save pretty-prints over several, so even rewriting the
  // unchanged record would show here.
  EXPECT_EQ(Slurp(file_), R"({"toolId": "t"})");
}

// Each thread counts its own entry up; a lost update leaves a count below the total.
TEST_F(ProjectStore, ConcurrentCyclesLoseNoUpdate) {
  constexpr int kThreads = 8;
  constexpr int kCycles = 25;
  // Keeps a count as session id text: an absent id becomes "1", "24" becomes "25".
  auto bump = [](Config& c, const std::string& tool) {
    const std::string now = c.GetSessionID(tool);
    c.SetSessionID(tool, std::to_string(now.empty() ? 1 : std::stoi(now) + 1));
  };
  const fs::path link = root_ / "link";
  // The folder must exist before the link is used: LockKey resolves the existing part of a path,
  // which has to include the link although project.json is not there yet.
  fs::create_directories(work_dir_);
  fs::create_directory_symlink(work_dir_, link);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      const std::string tool = "t" + std::to_string(t);
      // Half the threads use Update, half hold the lock around their own cycle and reach
      // the folder through a link, which must still map to the same lock.
      const std::string dir = t % 2 == 0 ? work_dir_ : link.string();
      // What a thread throws fails the test here instead of ending the test program.
      EXPECT_EQ(test::ErrorOf([&] {
                  for (int i = 0; i < kCycles; ++i) {
                    if (t % 2 == 0) {
                      Update(dir, [&](Config& c) { bump(c, tool); });
                    } else {
                      // Load and Save take this mutex again, which works because it is recursive.
                      // Without the outer lock another thread could save between the two, and its
                      // count would be lost.
                      auto lock = LockConfigPath(ConfigFile(dir));
                      Config c = Load(dir);
                      bump(c, tool);
                      Save(dir, c);
                    }
                  }
                }),
                "");
    });
  }
  for (std::thread& th : threads) th.join();
  const Config c = Load(work_dir_);
  ASSERT_EQ(c.sessionIds.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [tool, count] : c.sessionIds) EXPECT_EQ(count, std::to_string(kCycles)) << tool;
  // A load that met a half-written file would have set it aside.
  EXPECT_TRUE(SetAside(file_.parent_path()).empty());
}

}  // namespace
}  // namespace pendrel::project
