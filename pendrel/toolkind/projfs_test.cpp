/*
 * Runs the same cases over the local and the SSH project file access through the projFS interface,
 * so the two must agree on paths, modes, missing files and refused paths. SetUp makes a private
 * home with a proj folder, plus a server and a connection for the SSH form, and Make wraps that
 * folder in the form the parameter names. A case acts through the interface, then mostly checks
 * the disk itself, so a mistake shared by a form's write and read still shows.
 */
#include "pendrel/toolkind/projfs.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/error.h"
#include "pendrel/sshfs/connection.h"
#include "pendrel/sshfs/paths.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_support.h"

namespace pendrel::toolkind {
namespace {

namespace fs = std::filesystem;

// Both forms run the same cases; the SSH one talks to a real sshd on loopback whose
// files are this machine's, so the results can be checked on the local disk.
class ProjFSTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so sshd_ and conn_ stay null.
    if (Remote() && (::geteuid() != 0 || !fs::exists("/usr/sbin/sshd"))) {
      GTEST_SKIP() << "needs root and sshd";
    }
    home_ = std::make_unique<test::PrivateHome>();
    root_ = home_->Root();
    fs::create_directories(root_ / "proj");
    if (Remote()) {
      sshd_ = std::make_unique<test::SshdFixture>(root_ / "sshd");
      sshd_->TrustIn(home_->Home());
      sshd_->AddClientKey(home_->Home() / ".ssh" / "id_ed25519");
      conn_ = sshfs::Connection::NewConnection(
          sshfs::ParseRemotePath(sshd_->Url("root", (root_ / "proj").string())));
    }
  }
  void TearDown() override {
    // Null for the local form and after a skip, since TearDown runs even then.
    if (conn_) conn_->Close();
  }

  bool Remote() const { return GetParam() == "ssh"; }
  std::unique_ptr<projFS> Make() {
    if (Remote()) return std::make_unique<sshProjFS>(conn_, (root_ / "proj").string());
    return std::make_unique<localProjFS>((root_ / "proj").string());
  }

  mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  // Members are destroyed in reverse order: the connection reference goes before the server, and
  // the server before the home whose folder it uses.
  std::unique_ptr<test::PrivateHome> home_;
  std::unique_ptr<test::SshdFixture> sshd_;
  std::shared_ptr<sshfs::Connection> conn_;
  fs::path root_;
};

// The parameter doubles as the test name's suffix, so a failure shows which form broke.
INSTANTIATE_TEST_SUITE_P(Forms, ProjFSTest, ::testing::Values("local", "ssh"),
                         [](const auto& info) { return info.param; });

TEST_P(ProjFSTest, SeparatorsAndDuplicateSlashesNameOneFile) {
  auto owned = Make();
  projFS& p = *owned;
  p.Write("rules/a.md", "one");
  EXPECT_EQ(p.Read("rules\\a.md"), "one");
  EXPECT_EQ(p.Read("rules//a.md"), "one");
  // The folder rules/x is never created, so ".." has to be resolved in the text, not by the file
  // system.
  EXPECT_EQ(p.Read("./rules/x/../a.md"), "one");
  EXPECT_EQ(p.FullPath("rules\\a.md"), (root_ / "proj" / "rules" / "a.md").string());
}

TEST_P(ProjFSTest, WriteCreatesParentsAndModes) {
  auto owned = Make();
  projFS& p = *owned;
  p.Write("a/b/c.txt", "x");
  EXPECT_TRUE(fs::is_directory(root_ / "proj" / "a" / "b"));
  EXPECT_EQ(ModeOf(root_ / "proj" / "a" / "b" / "c.txt"), 0644u);

  // A key file is owner-only even when it existed with a wider mode.
  p.Write("k.json", "old");
  p.WriteSecret("k.json", "new");
  EXPECT_EQ(ModeOf(root_ / "proj" / "k.json"), 0600u);
  EXPECT_EQ(test::ReadText(root_ / "proj" / "k.json"), "new");

  // A plain rewrite keeps the mode the file has.
  p.Write("k.json", "again");
  EXPECT_EQ(ModeOf(root_ / "proj" / "k.json"), 0600u);

  p.WriteExecutable("run.sh", "#!/bin/sh\n");
  EXPECT_EQ(ModeOf(root_ / "proj" / "run.sh"), 0755u);
}

TEST_P(ProjFSTest, ExistsRemoveAndMissingRead) {
  auto owned = Make();
  projFS& p = *owned;
  EXPECT_FALSE(p.Exists("nope.txt"));
  EXPECT_NO_THROW(p.Remove("nope.txt"));
  EXPECT_THROW(p.Read("nope.txt"), common::Error);
  p.Write("f.txt", "1");
  EXPECT_TRUE(p.Exists("f.txt"));
  p.Remove("f.txt");
  // Asked of the disk, so a wrong answer from Exists cannot hide a file that is still there.
  EXPECT_FALSE(fs::exists(root_ / "proj" / "f.txt"));
}

TEST_P(ProjFSTest, PathsLeavingTheRootAreRefused) {
  auto owned = Make();
  projFS& p = *owned;
  // The file really exists beside proj: a Read that escaped would succeed instead of failing as
  // missing with the same error type.
  test::WriteText(root_ / "outside.txt", "secret");
  // The last three, "", "." and "a/..", clean to the root itself, which names no file.
  for (const char* rel : {"../outside.txt", "..\\outside.txt", "a/../../outside.txt", "/etc/passwd",
                          "\\etc\\passwd", "", ".", "a/.."}) {
    SCOPED_TRACE(rel);
    EXPECT_THROW(p.Write(rel, "x"), common::Error);
    EXPECT_THROW(p.Read(rel), common::Error);
    EXPECT_THROW(p.Remove(rel), common::Error);
  }
  EXPECT_EQ(test::ReadText(root_ / "outside.txt"), "secret");
  // The loop above already requires this path to throw; here only the message is compared, which
  // quotes the path as the caller gave it.
  try {
    p.Write("../outside.txt", "x");
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "路径 \"../outside.txt\" 超出项目目录");
  }
}

}  // namespace
}  // namespace pendrel::toolkind
