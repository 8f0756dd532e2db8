// Remote editing through local copies, against a real sshd whose files lie in a folder of
// the test: pull, reuse, pending, push, skip, the remote-changed rules, and the copies
// that must survive a shut-down.
#include "pendrel/app/ssh_edit.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/paths.h"
#include "pendrel/app/app.h"
#include "pendrel/app/bindings.h"
#include "pendrel/app/hub_test.h"
#include "pendrel/fsexplorer/ssh_explorer.h"
#include "pendrel/platform/shell.h"
#include "pendrel/settings/store.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/event_shell.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using J = common::Json;

class EventShell : public test::EventShell {
 public:
  std::vector<J> Statuses(const std::string& remote) {
    std::vector<J> out;
    for (const auto& [n, v] : Events()) {
      if (n == "sftp:edit:status" && v[0]["remotePath"] == remote) out.push_back(v[0]);
    }
    return out;
  }
  std::vector<std::string> Phases(const std::string& remote) {
    std::vector<std::string> out;
    for (const auto& s : Statuses(remote)) out.push_back(s["phase"]);
    return out;
  }
  // The last "sftp:edit:pending" list.
  std::optional<J> LastPending() {
    const auto events = Events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->first == "sftp:edit:pending") return it->second[0];
    }
    return std::nullopt;
  }
};

TEST(SSHEditPaths, CopiesAreKeptApartByRemotePath) {
  test::PrivateHome home;
  auto pool = fsexplorer::NewSSHExplorer();
  sshEditMgr m(*pool, nullptr, home.Tmp() / "edit", home.Root() / "recovered");
  const auto a = m.localPathFor("ssh://me@box/srv/a/app.py");
  const auto b = m.localPathFor("ssh://me@box/srv/b/app.py");
  EXPECT_EQ(a.filename(), "app.py");
  EXPECT_NE(a.parent_path(), b.parent_path());
  EXPECT_EQ(a.parent_path().parent_path(), home.Tmp() / "edit");
  EXPECT_EQ(a.parent_path().filename().string().size(), 16u);
  for (const char* odd : {"ssh://me@box/srv/..", "ssh://me@box/", "ssh://me@box/srv/.", "ssh://me@box"}) {
    EXPECT_EQ(m.localPathFor(odd).filename(), "remote") << odd;
  }
}

class SSHEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::SshdUsable()) GTEST_SKIP() << "needs root and sshd";
    UseFreeBridgePort(home_);
    StartHub();
    sshd_ = std::make_unique<test::SshdFixture>(home_.Root() / "sshd");
    sshd_->TrustIn(home_.Home());
    sshd_->AddClientKey(home_.Home() / ".ssh" / "id_ed25519");
    fs::create_directories(remote_);
    url_ = sshd_->Url("root", (remote_ / "a.txt").string());
    test::WriteText(remote_ / "a.txt", "v1");
  }
  void TearDown() override {
    if (hub_) hub_->Shutdown();
    hub_.reset();
  }
  void StartHub() {
    hub_ = NewApp();
    hub_->Startup(shell_);
  }
  J Call(const std::string& method, J args) { return CallBinding(*hub_, method, args); }
  std::string Err(const std::string& method, J args) {
    return test::ErrorOf([&] { (void)Call(method, std::move(args)); });
  }
  // Changes the remote file as another user would: new content and a later time.
  void ChangeRemote(const std::string& text, int seconds_later) {
    test::WriteText(remote_ / "a.txt", text);
    fs::last_write_time(remote_ / "a.txt",
                        fs::file_time_type::clock::now() + std::chrono::seconds(seconds_later));
  }
  // Edits a copy so that its time moves on even within one clock tick.
  static void Edit(const std::string& local, const std::string& text) {
    test::WriteText(local, text);
    fs::last_write_time(local, fs::file_time_type::clock::now() + std::chrono::seconds(2));
  }

  test::PrivateHome home_;
  std::shared_ptr<EventShell> shell_ = std::make_shared<EventShell>();
  std::shared_ptr<App> hub_;
  const fs::path remote_ = home_.Root() / "remote dir";
  std::unique_ptr<test::SshdFixture> sshd_;
  std::string url_;
};

TEST_F(SSHEdit, OpenEditPendingPush) {
  const std::string local = hub_->localizeIfSSH(url_);
  EXPECT_EQ(fs::path(local).parent_path().parent_path(), common::PrivateTempDir() / kSSHEditTempName);
  EXPECT_EQ(test::ReadText(local), "v1");
  struct stat st{};
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(local).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(shell_->Phases(url_), (std::vector<std::string>{"pulling", "opened"}));
  EXPECT_EQ(shell_->Statuses(url_).back()["info"], local);

  Edit(local, "edited locally");
  // An unchanged remote file gives the same copy, edits kept.
  EXPECT_EQ(hub_->localizeIfSSH(url_), local);
  EXPECT_EQ(test::ReadText(local), "edited locally");
  // The scan loop reports it within its period.
  shell_->Clear();
  ASSERT_TRUE(test::Eventually([&] {
    const auto p = shell_->LastPending();
    return p && p->is_array() && p->size() == 1;
  }, std::chrono::seconds(12)));
  const J pending = Call("SftpEditPending", J::array());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["remotePath"], url_);
  EXPECT_EQ(pending[0]["localPath"], local);
  EXPECT_EQ(pending[0]["name"], "a.txt");
  EXPECT_EQ(pending[0]["size"], 14);

  Call("SftpEditConfirmPush", J::array({url_}));
  EXPECT_EQ(test::ReadText(remote_ / "a.txt"), "edited locally");
  EXPECT_EQ(shell_->Phases(url_).back(), "pushed");
  EXPECT_EQ(shell_->Statuses(url_).back()["info"], "");
  EXPECT_EQ(Call("SftpEditPending", J::array()), J(nullptr));
  EXPECT_EQ(shell_->LastPending(), J(nullptr));

  const std::string never = sshd_->Url("root", (remote_ / "never.txt").string());
  EXPECT_EQ(Err("SftpEditConfirmPush", J::array({never})), "没有此文件的本地副本记录");
  EXPECT_EQ(Err("SftpEditSkip", J::array({never})), "没有此文件的本地副本记录");
}

TEST_F(SSHEdit, SkipAndDeletedCopies) {
  const std::string local = hub_->localizeIfSSH(url_);
  Edit(local, "draft");
  ASSERT_EQ(Call("SftpEditPending", J::array()).size(), 1u);
  Call("SftpEditSkip", J::array({url_}));
  EXPECT_EQ(Call("SftpEditPending", J::array()), J(nullptr));
  EXPECT_EQ(test::ReadText(remote_ / "a.txt"), "v1");
  Edit(local, "draft 2");
  ASSERT_EQ(Call("SftpEditPending", J::array()).size(), 1u);
  // A copy deleted by hand is forgotten; opening pulls it again.
  fs::remove(local);
  EXPECT_EQ(Call("SftpEditPending", J::array()), J(nullptr));
  EXPECT_EQ(Err("SftpEditConfirmPush", J::array({url_})), "没有此文件的本地副本记录");
  EXPECT_EQ(hub_->localizeIfSSH(url_), local);
  EXPECT_EQ(test::ReadText(local), "v1");
}

TEST_F(SSHEdit, RemoteChangedSinceThePull) {
  const std::string local = hub_->localizeIfSSH(url_);
  // Clean copy: pulled again.
  ChangeRemote("v2 from elsewhere", 10);
  EXPECT_EQ(hub_->localizeIfSSH(url_), local);
  EXPECT_EQ(test::ReadText(local), "v2 from elsewhere");
  // Dirty copy: the open is refused, naming the file.
  Edit(local, "my edit");
  ChangeRemote("v3 from elsewhere!", 20);
  const std::string refusal = test::ErrorOf([&] { (void)hub_->localizeIfSSH(url_); });
  EXPECT_NE(refusal.find("远端文件已变化"), std::string::npos);
  EXPECT_NE(refusal.find("a.txt"), std::string::npos);
  EXPECT_EQ(shell_->Phases(url_).back(), "pull_failed");
  EXPECT_EQ(shell_->Statuses(url_).back()["info"], refusal);
  EXPECT_EQ(test::ReadText(local), "my edit");
  // A push goes ahead, keeping the remote content beside the copy.
  Call("SftpEditConfirmPush", J::array({url_}));
  EXPECT_EQ(test::ReadText(remote_ / "a.txt"), "my edit");
  const std::string info = shell_->Statuses(url_).back()["info"];
  std::vector<fs::path> saved;
  for (const auto& e : fs::directory_iterator(fs::path(local).parent_path())) {
    if (e.path().filename().string().starts_with("a.txt.remote-")) saved.push_back(e.path());
  }
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(test::ReadText(saved[0]), "v3 from elsewhere!");
  EXPECT_NE(info.find(saved[0].string()), std::string::npos) << info;
}

TEST_F(SSHEdit, UnpushedEditsSurviveShutdownAndRestart) {
  const std::string local = hub_->localizeIfSSH(url_);
  Edit(local, "unpushed");
  test::WriteText(remote_ / "clean.txt", "c");
  const std::string clean_url = sshd_->Url("root", (remote_ / "clean.txt").string());
  (void)hub_->localizeIfSSH(clean_url);
  hub_->Shutdown();
  hub_.reset();
  EXPECT_FALSE(fs::exists(common::PrivateTempDir() / kSSHEditTempName));
  const fs::path recovered = home_.DataDir() / kSSHEditRecoveredName;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(recovered)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "a.txt");
  EXPECT_EQ(test::ReadText(files[0]), "unpushed");
  EXPECT_EQ(files[1].filename(), "remote-path.txt");
  EXPECT_EQ(test::ReadText(files[1]), url_ + "\n");

  // A copy left behind by a run that ended without its shut-down is kept at the next start.
  fs::remove_all(recovered);
  StartHub();
  const std::string again = hub_->localizeIfSSH(url_);
  Edit(again, "crashed edit");
  const fs::path left = common::PrivateTempDir() / "left-behind";
  fs::copy(common::PrivateTempDir() / kSSHEditTempName, left, fs::copy_options::recursive);
  hub_->Shutdown();
  hub_.reset();
  fs::remove_all(recovered);
  fs::rename(left, common::PrivateTempDir() / kSSHEditTempName);
  StartHub();
  EXPECT_EQ(Call("SftpEditPending", J::array()), J(nullptr));
  bool found = false;
  for (const auto& e : fs::recursive_directory_iterator(recovered)) {
    if (e.path().filename() == "a.txt") found = test::ReadText(e.path()) == "crashed edit";
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace pendrel::app
