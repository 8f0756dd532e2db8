/*
 * Plants links below a work folder, runs the writers against them and checks that the outside
 * folder is unchanged, that the exception names the link and that the log got its line. The first
 * test covers the plain path instead: missing levels are created, contents and mode are right, and
 * folders outside the base are thrown out. The fixture gives each test its own home, a linked base
 * and a captured log.
 */
#include "common/nofollow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace common {
namespace {

namespace fs = std::filesystem;
using pendrel::test::ReadText;
using pendrel::test::WriteText;

// Must match the tag and message that Refuse logs, since the tests search the captured log for
// this text.
constexpr std::string_view kRefused = "[nofollow] 拒绝通过符号链接写入: ";

// base/ is the work folder, with a link in its own path (allowed); outside/ holds the
// file and folder that links point to.
class NoFollowTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.Root() / "real-base");
    fs::create_symlink(home_.Root() / "real-base", Base());
    WriteText(Outside() / "target.txt", "original");
  }
  fs::path Base() const { return home_.Root() / "base"; }
  fs::path Outside() const { return home_.Root() / "outside"; }
  // Makes folders only above rel, so the link is the last thing planted; target need not exist.
  void Plant(const std::string& rel, const fs::path& target) {
    fs::create_directories((Base() / rel).parent_path());
    fs::create_symlink(target, Base() / rel);
  }
  std::vector<std::string> OutsideNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Outside())) names.push_back(e.path().string());
    return names;
  }

  // Declared before log_, whose initializer takes its path from home_.
  pendrel::test::PrivateHome home_;
  pendrel::test::CapturedLog log_{home_.Root() / "log.txt"};
};

TEST_F(NoFollowTest, CreatesMissingLevelsBelowALinkedBase) {
  const fs::path file = Base() / ".p/chat/2026-01/x.txt";
  UniqueFd fd = OpenFileBelow(Base(), file, O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_TRUE(fd.Valid());
  ASSERT_EQ(WriteAll(fd.Get(), "line\n"), 0);
  fd.Reset();
  EXPECT_EQ(ReadText(file), "line\n");
  WriteFileAtomicBelow(Base(), Base() / ".p/a/b.json", "{}", 0600);
  EXPECT_EQ(ReadText(Base() / ".p/a/b.json"), "{}");
  struct stat st {};
  ASSERT_EQ(::stat((Base() / ".p/a/b.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(Base() / ".p/a")) left.push_back(e.path().string());
  EXPECT_EQ(left.size(), 1u);  // no temporary file beside it
  EXPECT_TRUE(OpenDirBelow(Base(), Base()).Valid());
  // Relative to the base these two are ../elsewhere and ../escape, refused before any folder is
  // made.
  EXPECT_THROW((void)OpenDirBelow(Base(), home_.Root() / "elsewhere"), Error);
  EXPECT_THROW((void)OpenDirBelow(Base(), Base() / "../escape"), Error);
}

TEST_F(NoFollowTest, ALinkAtAnyLevelIsRefusedAndLogged) {
  struct Case {
    std::string link;   // planted below base
    bool to_folder;     // else to the file
    std::string write;  // the path written, below base
  };
  // Links at each folder level in turn, then at the file itself. As the folder writer skips the
  // two file rows, 5 rows and 4 writers make 18 runs.
  const std::vector<Case> cases = {
      {".p", true, ".p/x.txt"},
      {".p/chat", true, ".p/chat/day/x.txt"},
      {".p/chat/day", true, ".p/chat/day/x.txt"},
      {".p/x.txt", false, ".p/x.txt"},
      {".p/dangling.txt", false, ".p/dangling.txt"},
  };
  using Writer = std::function<void(const fs::path&)>;
  const std::vector<std::pair<std::string, Writer>> writers = {
      {"append",
       [this](const fs::path& p) {
         (void)OpenFileBelow(Base(), p, O_WRONLY | O_APPEND | O_CREAT, 0644);
       }},
      {"truncate",
       [this](const fs::path& p) {
         (void)OpenFileBelow(Base(), p, O_WRONLY | O_TRUNC | O_CREAT, 0644);
       }},
      {"atomic", [this](const fs::path& p) { WriteFileAtomicBelow(Base(), p, "new", 0644); }},
      {"folder", [this](const fs::path& p) { (void)OpenDirBelow(Base(), p.parent_path()); }},
  };
  for (const Case& c : cases) {
    for (const auto& [how, write] : writers) {
      // The folder writer opens only the parent, so it would not meet a link at the file's name.
      if (how == "folder" && !c.to_folder) continue;
      SCOPED_TRACE(c.link + " " + how);
      // Removes the former round's link itself, not what it points to.
      fs::remove_all(Base() / ".p");
      // The dangling link names a file that does not exist: following it with O_CREAT would add
      // new.txt outside, which the comparison of names catches.
      const fs::path target = c.link == ".p/dangling.txt" ? Outside() / "new.txt"
                              : c.to_folder               ? Outside()
                                                          : Outside() / "target.txt";
      Plant(c.link, target);
      const auto names = OutsideNames();
      // The search below starts at this length, so a line from an earlier round cannot satisfy it.
      const std::size_t logged = log_.Text().size();
      try {
        write(Base() / c.write);
        ADD_FAILURE() << "written through the link";
      } catch (const LinkRefused& e) {
        // The level holding the link is reported, not the file asked for: .p/chat when
        // .p/chat/day/x.txt is written.
        EXPECT_EQ(e.At(), Base() / c.link);
      }
      EXPECT_EQ(ReadText(Outside() / "target.txt"), "original");
      EXPECT_EQ(OutsideNames(), names);
      EXPECT_NE(log_.Text().find(std::string(kRefused) + (Base() / c.link).string(), logged),
                std::string::npos);
    }
  }
}

TEST_F(NoFollowTest, EnsureNotLink) {
  Plant("link", Outside() / "target.txt");
  WriteText(Base() / "file", "x");
  EXPECT_THROW(EnsureNotLink(Base() / "link"), LinkRefused);
  EXPECT_NO_THROW(EnsureNotLink(Base() / "file"));
  // lstat fails on a missing name, and that counts as no link.
  EXPECT_NO_THROW(EnsureNotLink(Base() / "missing"));
}

}  // namespace
}  // namespace common
