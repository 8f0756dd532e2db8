#include "pendrel/fsexplorer/ssh_explorer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>

#include "tests/support/sshd_fixture.h"
#include "tests/support/test_support.h"

namespace pendrel::fsexplorer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> Names(const std::vector<FileEntry>& rows) {
  std::vector<std::string> names;
  for (const FileEntry& e : rows) names.push_back(e.Name + (e.IsDir ? "/" : ""));
  return names;
}

class FsexplorerSSHExplorer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::SshdUsable()) GTEST_SKIP() << "needs root and sshd";
    fs::create_directories(work_);
  }

  void StartServer(test::SshdOptions options = {}) {
    sshd_ = std::make_unique<test::SshdFixture>(home_.Root() / "sshd", std::move(options));
    sshd_->TrustIn(home_.Home());
    sshd_->AddClientKey(home_.Home() / ".ssh" / "id_ed25519");
  }

  std::string Url(const std::string& rel = "") const {
    return sshd_->Url("root", (rel.empty() ? work_ : work_ / rel).string());
  }

  test::PrivateHome home_;  // HOME of the client side, with the trusted host key
  const fs::path work_ = home_.Root() / "remote";
  std::unique_ptr<test::SshdFixture> sshd_;
};

TEST_F(FsexplorerSSHExplorer, OneConnectionPerAccountAndThePasswordAskedPerNewConnection) {
  const test::PasswordUser user = test::EnsurePasswordUser();
  StartServer({.extra_config = {"AuthenticationMethods password"}});
  SSHExplorer pool;
  std::vector<std::string> asked;
  pool.SetPasswordLookup([&](const std::string& key) {
    asked.push_back(key);
    return user.password;
  });
  const std::string account = user.name + "@127.0.0.1:" + std::to_string(sshd_->Port());
  const std::string a = "ssh://" + account + "/";
  const auto first = pool.ConnFor(a + "etc");
  EXPECT_EQ(first.path, "/etc");
  // The password from the lookup is what logs in.
  EXPECT_TRUE(pool.GetInfo(a).IsDir);
  EXPECT_EQ(pool.ConnFor(a + "tmp/x").conn, first.conn);
  const auto other_port = pool.ConnFor("ssh://" + user.name + "@127.0.0.1:1/");
  EXPECT_NE(other_port.conn, first.conn);
  EXPECT_EQ(asked, (std::vector<std::string>{account, user.name + "@127.0.0.1:1"}));

  pool.Close();
  const auto again = pool.ConnFor(a);
  EXPECT_NE(again.conn, first.conn);
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_TRUE(pool.GetInfo(a).IsDir);
}

TEST_F(FsexplorerSSHExplorer, BrowsesARemoteTreeWithTheLocalRecords) {
  StartServer();
  test::WriteText(work_ / "src" / "main.go", "package main\n");
  test::WriteText(work_ / "README", "hello");
  test::WriteText(work_ / ".env", "K=V");
  test::WriteText(work_ / "blob.bin", std::string("ab\0cd", 5));
  test::WriteText(work_ / ".git" / "HEAD", "ref");
  test::WriteText(work_ / "node_modules" / "m.js", "x");
  test::WriteText(work_ / "vendor", "a file named like an ignored folder");
  // Quotes, blanks and a command substitution travel as one literal name.
  const std::string odd = "it's a \"$(touch pwned)\" dir";
  test::WriteText(work_ / odd / "n.txt", "odd");
  fs::last_write_time(work_ / "README", fs::file_time_type::clock::now() + 1h);
  SSHExplorer pool;

  const auto rows = pool.List(Url());
  EXPECT_EQ(Names(rows), (std::vector<std::string>{odd + "/", "src/", ".env", "blob.bin", "README"}));
  EXPECT_EQ(rows[1].Path, Url("src"));
  EXPECT_EQ(rows[1].FileType, "dir");
  EXPECT_EQ(pool.List(Url() + "/")[1].Path, Url() + "//src");
  EXPECT_EQ(Names(pool.List(Url(odd))), std::vector<std::string>{"n.txt"});
  EXPECT_FALSE(fs::exists(work_ / "pwned"));

  const FileEntry info = pool.GetInfo(Url("src/main.go"));
  EXPECT_EQ(info.Name, "main.go");
  EXPECT_EQ(info.Path, Url("src/main.go"));
  EXPECT_EQ(info.FileType, "code");
  EXPECT_EQ(info.Size, 13);
  EXPECT_EQ(pool.ReadContent(Url("README")).Content, "hello");
  EXPECT_EQ(test::ErrorOf([&] { (void)pool.ReadContent(Url("blob.bin")); }), "二进制文件，无法预览文本内容");
  EXPECT_TRUE(test::ErrorOf([&] { (void)pool.ReadContent(Url("gone")); }).starts_with("文件不存在: "));
  EXPECT_TRUE(test::ErrorOf([&] { (void)pool.List(Url("gone")); }).starts_with("无法读取远程目录: "));

  const auto page = pool.ListRecent(Url(), 0, 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].Path, Url("README"));  // newest first
  test::WriteText(work_ / "later.txt", "new");
  // Later pages come from the first page's scan: .env, the file vendor and the odd
  // folder's file are there, nothing below .git or node_modules.
  EXPECT_EQ(pool.ListRecent(Url(), 2, 10).size(), 4u);
  EXPECT_EQ(pool.ListRecent(Url(), 0, 10).size(), 7u);
  EXPECT_EQ(test::ErrorOf([&] { (void)pool.ListRecent(Url(), 0, 201); }), "最近修改分页 limit 必须在 1-200 之间");

  EXPECT_EQ(pool.ReadFileBytes(Url("blob.bin"), 0).data, std::string("ab\0cd", 5));
  try {
    (void)pool.ReadFileBytes(Url("README"), 3);
    ADD_FAILURE() << "a file above the limit was read";
  } catch (const FileBytesError& e) {
    EXPECT_STREQ(e.what(), "远程文件太大（0.0 MB > 0.0 MB）");
    EXPECT_EQ(e.Size(), 5);
  }
  EXPECT_EQ(test::ErrorOf([&] { (void)pool.ReadFileBytes(Url("src"), 0); }), "远程路径是目录，不能作为文件预览");
}

TEST_F(FsexplorerSSHExplorer, EveryBrowseReconnectsOnceAfterTheLinkWentStale) {
  StartServer();
  test::WriteText(work_ / "f.txt", "text");
  SSHExplorer pool;
  const std::pair<const char*, std::function<void()>> browses[] = {
      {"List", [&] { EXPECT_EQ(Names(pool.List(Url())), std::vector<std::string>{"f.txt"}); }},
      {"ReadContent", [&] { EXPECT_EQ(pool.ReadContent(Url("f.txt")).Content, "text"); }},
      {"GetInfo", [&] { EXPECT_EQ(pool.GetInfo(Url("f.txt")).Size, 4); }},
      {"ListRecent", [&] { EXPECT_EQ(pool.ListRecent(Url(), 0, 5).size(), 1u); }},
      {"ReadFileBytes", [&] { EXPECT_EQ(pool.ReadFileBytes(Url("f.txt"), 0).size, 4); }},
  };
  for (const auto& [name, browse] : browses) {
    SCOPED_TRACE(name);
    const auto before = pool.ConnFor(Url());
    (void)before.conn->SFTPStat(before.path);
    ASSERT_GT(sshd_->KillConnections(), 0);
    browse();
    EXPECT_NE(pool.ConnFor(Url()).conn, before.conn);
  }
}

TEST_F(FsexplorerSSHExplorer, SilentHostCostsTheLimitAndHoldsUpNoOtherAccount) {
  StartServer();
  test::SilentListener silent;
  sshfs::ConnectLimits limits;
  // Short, to keep the test quick; far longer than a browse on a live connection.
  limits.connect = 6s;
  SSHExplorer pool(limits);
  // The other account is connected first, so its browse below costs milliseconds and
  // can only be late if the silent host's connect held the pool.
  EXPECT_TRUE(pool.GetInfo(Url()).IsDir);
  const std::string silent_url = "ssh://root@127.0.0.1:" + std::to_string(silent.Port()) + "/";
  const auto started = std::chrono::steady_clock::now();
  auto failed = std::async(std::launch::async, [&] { return test::ErrorOf([&] { (void)pool.List(silent_url); }); });
  EXPECT_TRUE(pool.List(Url()).empty());
  (void)pool.ConnFor(sshd_->Url("nobody", "/"));
  EXPECT_EQ(failed.wait_for(0s), std::future_status::timeout);
  const std::string e = failed.get();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(e.starts_with("无法读取远程目录: SSH 握手失败 (127.0.0.1:" + std::to_string(silent.Port()) + "): ")) << e;
  // One connect limit: a timeout is not a stale link, so nothing was retried.
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace pendrel::fsexplorer
