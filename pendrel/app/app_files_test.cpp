// The file panel's operations through the binding table: local listings, walks, rename,
// trash, delete, copy, temporary images; and on a real sshd the remote listing with the
// virtual private folder, remote rename, delete, copy conflicts, upload and clip upload.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/paths.h"
#include "common/random.h"
#include "pendrel/app/app.h"
#include "pendrel/app/bindings.h"
#include "pendrel/app/hub_test.h"
#include "pendrel/fsexplorer/ssh_explorer.h"
#include "pendrel/platform/file_ops.h"
#include "pendrel/platform/shell.h"
#include "pendrel/project/paths.h"
#include "pendrel/topic/store.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/event_shell.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using J = common::Json;

using RecordingShell = test::EventShell;

class AppFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFreeBridgePort(home_);
    hub_ = NewApp();
    hub_->Startup(shell_);
    fs::create_directories(work_);
  }
  void TearDown() override {
    hub_->Shutdown();
    hub_.reset();
  }
  J Call(const std::string& method, J args) { return CallBinding(*hub_, method, args); }
  std::string Err(const std::string& method, J args) {
    return test::ErrorOf([&] { (void)Call(method, std::move(args)); });
  }
  std::string Put(const std::string& rel, const std::string& text = "x") {
    const fs::path p = work_ / rel;
    fs::create_directories(p.parent_path());
    test::WriteText(p, text);
    return p.string();
  }
  std::string W(const std::string& rel = "") const {
    return rel.empty() ? work_.string() : (work_ / rel).string();
  }

  test::PrivateHome home_;
  const fs::path work_ = home_.Root() / "work";
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  std::shared_ptr<App> hub_;
};

TEST_F(AppFiles, LocalListingPreviewInfoAndWalks) {
  Put("src/readme.md", "hello");
  Put("src/thread.py");
  Put("node_modules/readme.md");
  EXPECT_TRUE(Call("ListDirectory", J::array({W("src/../node_modules/..")}))[0]["isDir"]);
  fs::create_directories(work_ / "empty");
  EXPECT_TRUE(Call("ListDirectory", J::array({W("empty")})).is_null());
  EXPECT_EQ(Call("ReadFileContent", J::array({W("src/readme.md")}))["content"], "hello");
  EXPECT_EQ(Call("GetFileInfo", J::array({W("src/readme.md")}))["fileType"], "code");
  EXPECT_TRUE(Call("FileExists", J::array({W("src")})));
  EXPECT_FALSE(Call("FileExists", J::array({W("nope")})));
  EXPECT_EQ(Call("ListFilesRecursive", J::array({W()})),
            J::array({W("src/readme.md"), W("src/thread.py")}));
  EXPECT_TRUE(Call("ListFilesRecursive", J::array({W("missing")})).is_null());
  EXPECT_EQ(Call("SearchEntries", J::array({W(), "READ"})),
            J::array({W("src/readme.md"), W("src/thread.py")}));
  EXPECT_EQ(Call("ListRecentFiles", J::array({W(), 0, 1})).size(), 1u);
  EXPECT_EQ(Err("ListRecentFiles", J::array({W(), -1, 1})), "最近修改分页 offset 不能小于 0");
}

TEST_F(AppFiles, NamesThatAreNotUtf8ArriveAsReplacementCharacters) {
  Put("bad\xff" "name.txt");
  Put("line\nbreak.txt");
  const std::string dumped = common::DumpCompact(Call("ListDirectory", J::array({W()})));
  EXPECT_NE(dumped.find("bad\xef\xbf\xbdname.txt"), std::string::npos) << dumped;
  EXPECT_NE(dumped.find("line\\nbreak.txt"), std::string::npos);
}

TEST_F(AppFiles, RenameStaysInItsFolderAndNeverReplaces) {
  const std::string a = Put("d/a.txt", "a");
  Put("d/b.txt", "b");
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "x/y", "/abs",
                                                         std::string("n\0ul", 4)}) {
    EXPECT_NE(Err("RenameFile", J::array({a, bad})).find("无效的文件名"), std::string::npos)
        << bad;
  }
  EXPECT_EQ(Err("RenameFile", J::array({a, "b.txt"})), "目标已存在: " + W("d/b.txt"));
  EXPECT_EQ(test::ReadText(work_ / "d/b.txt"), "b");
  // A backslash and a line break are ordinary name characters here.
  Call("RenameFile", J::array({a, "new\\name\n.txt"}));
  EXPECT_EQ(test::ReadText(work_ / "d" / "new\\name\n.txt"), "a");
}

TEST_F(AppFiles, TrashAndPermanentDeleteNeverFollowLinks) {
  const std::string name = "gone-" + common::RandomHex(4) + ".txt";
  const std::string file = Put(name, "t");
  Call("DeleteFile", J::array({file, false}));
  EXPECT_FALSE(fs::exists(file));
  const fs::path trashed = fs::path(platform::UserTrashFilesDir()) / name;
  EXPECT_EQ(test::ReadText(trashed), "t");
  fs::remove(trashed);

  const std::string keep = Put("outside/keep.txt");
  Put("tree/sub/f.txt");
  fs::create_directory_symlink(work_ / "outside", work_ / "tree" / "sub" / "link");
  Call("DeleteFile", J::array({W("tree"), true}));
  EXPECT_FALSE(fs::exists(work_ / "tree"));
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_NE(Err("DeleteFile", J::array({W("tree"), true})).find("No such file"),
            std::string::npos);
}

TEST_F(AppFiles, LocalCopyChecksConflictsAndItsDestination) {
  const std::string src = Put("a/doc.txt", "new");
  Put("b/doc.txt", "old");
  EXPECT_EQ(Call("CheckCopyConflicts", J::array({J::array({src, W("a/none")}), W("b")})),
            J::array({W("b/doc.txt")}));
  EXPECT_TRUE(Call("CheckCopyConflicts", J::array({nullptr, W("b")})).is_null());
  EXPECT_EQ(Err("CopyPathToDir", J::array({src, W("b/doc.txt"), ""})),
            "目标目录不存在: " + W("b/doc.txt"));
  EXPECT_NE(Err("CopyPathToDir", J::array({W("nope"), W("b"), ""})).find("源路径不可访问"),
            std::string::npos);
  EXPECT_NE(Err("CopyPathToDir", J::array({W("a"), W("a"), ""})).find("自身之内"),
            std::string::npos);
  Call("CopyPathToDir", J::array({src, W("b"), "t1"}));
  EXPECT_EQ(test::ReadText(work_ / "b/doc.txt"), "new");
}

TEST_F(AppFiles, TemporaryImagesArePrivateAndOnlyThoseAreReadBack) {
  const std::string a = Call("SaveTempImage", J::array({J::array({137, 80, 78, 71})}));
  const std::string b = Call("SaveTempImage", J::array({"iVBORw=="}));
  EXPECT_NE(a, b);
  EXPECT_EQ(fs::path(a).parent_path(), common::PrivateTempDir());
  EXPECT_TRUE(fs::path(a).filename().string().starts_with("pendrel_img_"));
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Call("ReadImageAsBase64", J::array({a})), "data:image/png;base64,iVBORw==");
  EXPECT_NE(Err("SaveTempImage", J::array({J::array({256})})).find("参数无效"), std::string::npos);
  EXPECT_NE(Err("SaveTempImage", J::array({std::string((50 * 1024 * 1024 + 3) / 3 * 4 + 4, 'A')})).find("50 MB"),
            std::string::npos);

  const std::string jpg = Put("any/pendrel_img_1.jpg", "\xff\xd8");
  EXPECT_EQ(Call("ReadImageAsBase64", J::array({jpg})), "data:image/jpeg;base64,/9g=");
  EXPECT_EQ(Err("ReadImageAsBase64", J::array({Put("photo.png")})), "not allowed");
  EXPECT_EQ(Err("ReadImageAsBase64", J::array({W("pendrel_img_9.png/../photo.png")})),
            "not allowed");
  fs::create_symlink("/etc/hostname", work_ / "pendrel_img_link.png");
  EXPECT_NE(Err("ReadImageAsBase64", J::array({W("pendrel_img_link.png")})), "");
  fs::create_directories(work_ / "pendrel_img_dir.png");
  EXPECT_EQ(Err("ReadImageAsBase64", J::array({W("pendrel_img_dir.png")})), "not allowed");
}

TEST_F(AppFiles, DialogsWithoutAWindowAnswerEmpty) {
  EXPECT_EQ(Call("SelectDirectory", J::array({W()})), "");
  EXPECT_EQ(Call("SelectFile", J::array()), "");
  EXPECT_EQ(Err("SSHClipUpload", J::array({"nope", W()})).rfind("话题不存在: ", 0), 0u);
  const auto t = hub_->TopicStore()->Create("l", "", W(), "codex", "", "", "", "cli");
  EXPECT_EQ(Err("SSHClipUpload", J::array({t->id, W()})), "非 SSH 话题");
}

class AppFilesSSH : public AppFiles {
 protected:
  void SetUp() override {
    if (!test::SshdUsable()) GTEST_SKIP() << "needs root and sshd";
    AppFiles::SetUp();
    sshd_ = std::make_unique<test::SshdFixture>(home_.Root() / "sshd");
    sshd_->TrustIn(home_.Home());
    sshd_->AddClientKey(home_.Home() / ".ssh" / "id_ed25519");
    fs::create_directories(remote_);
    root_url_ = sshd_->Url("root", remote_.string());
    topic_ = hub_->TopicStore()->Create("r", "", root_url_, "codex", "", "", "", "cli")->id;
  }
  std::string R(const std::string& rel) const { return root_url_ + "/" + rel; }
  std::vector<std::string> Names(const J& rows) const {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["name"].get<std::string>());
    return out;
  }

  const fs::path remote_ = home_.Root() / "remote";
  std::unique_ptr<test::SshdFixture> sshd_;
  std::string root_url_;
  std::string topic_;
};

TEST_F(AppFilesSSH, TopicRootListsTheVirtualPrivateFolderFirstAndKeepsItWhileTheHostIsDown) {
  test::WriteText(remote_ / "b.txt", "b");
  fs::create_directories(remote_ / ".pendrel");
  fs::create_directories(remote_ / "src");
  const J rows = Call("ListDirectory", J::array({root_url_}));
  EXPECT_EQ(Names(rows), (std::vector<std::string>{".pendrel", "src", "b.txt"}));
  EXPECT_TRUE(rows[0]["isLocalSpecial"]);
  EXPECT_EQ(rows[0]["path"], project::LocalPendrelDir(root_url_, home_.DataDir().string()));
  EXPECT_EQ(Names(Call("ListDirectory", J::array({R("src")}))), std::vector<std::string>{});
  EXPECT_EQ(Call("ReadFileContent", J::array({R("b.txt")}))["content"], "b");

  sshd_.reset();
  hub_->SSHPool().Close();
  const J down = Call("ListDirectory", J::array({root_url_}));
  EXPECT_EQ(Names(down), std::vector<std::string>{".pendrel"});
  // Only the topic's own text is its root: with a trailing "/" the failure shows.
  EXPECT_NE(Err("ListDirectory", J::array({root_url_ + "/"})), "");
}

TEST_F(AppFilesSSH, RemoteRenameDeleteConflictsUploadAndClip) {
  test::WriteText(remote_ / "a.txt", "a");
  test::WriteText(remote_ / "b.txt", "b");
  EXPECT_EQ(Err("RenameFile", J::array({R("a.txt"), "b.txt"})),
            "目标已存在: " + (remote_ / "b.txt").string());
  EXPECT_NE(Err("RenameFile", J::array({R("a.txt"), "../x"})).find("无效的文件名"),
            std::string::npos);
  Call("RenameFile", J::array({R("a.txt"), "c.txt"}));
  EXPECT_EQ(test::ReadText(remote_ / "c.txt"), "a");
  Call("DeleteFile", J::array({R("c.txt"), false}));  // remote deletion is always permanent
  EXPECT_FALSE(fs::exists(remote_ / "c.txt"));

  const std::string tree = Put("up/tree/inner/f.txt", "f");
  Put("up/tree/b.txt", "new");
  fs::create_directory_symlink("/etc", work_ / "up/tree/etc-link");
  fs::create_directories(remote_ / "tree");
  test::WriteText(remote_ / "tree" / "b.txt", "old");
  EXPECT_EQ(Call("CheckCopyConflicts", J::array({J::array({W("up/tree"), W("up/none")}), root_url_})),
            J::array({(remote_ / "tree").string()}));
  Call("CopyPathToDir", J::array({W("up/tree"), root_url_, topic_}));
  EXPECT_EQ(test::ReadText(remote_ / "tree/inner/f.txt"), "f");
  EXPECT_EQ(test::ReadText(remote_ / "tree/b.txt"), "new");
  EXPECT_FALSE(fs::exists(fs::symlink_status(remote_ / "tree/etc-link")));  // links are skipped
  bool changed = false;
  for (const auto& [name, values] : shell_->Events()) {
    if (name == "fs:changed:" + topic_ && values == J::array({root_url_})) changed = true;
  }
  EXPECT_TRUE(changed);

  const std::string first = Put("clip1/same.png", "1");
  const std::string second = Put("clip2/same.png", "2");
  const std::string remote_clip = (remote_ / ".pendrel_ssh/clip/same.png").string();
  EXPECT_EQ(Call("SSHClipUpload", J::array({topic_, first})), remote_clip);
  EXPECT_EQ(Call("SSHClipUpload", J::array({topic_, second})), remote_clip);
  EXPECT_EQ(test::ReadText(remote_clip), "2");
  (void)tree;
}

}  // namespace
}  // namespace pendrel::app
