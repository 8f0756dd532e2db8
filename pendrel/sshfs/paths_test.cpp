/*
 * Checks the path functions with tables of input and expected text, and the parser field by field.
 * Many rows are near misses that sit just outside a rule, so loosening a drive or home check shows
 * up here.
 */
#include "pendrel/sshfs/paths.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace pendrel::sshfs {
namespace {

// "/cd/x", "/c:x/y" and "/1/x" look close to drive paths but must only have their slashes turned.
TEST(SshfsToWindowsPath, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"/c/Users/me/.pendrel/x.json", "C:\\Users\\me\\.pendrel\\x.json"},
      {"/C:/Users/me", "C:\\Users\\me"},
      {"  /d:/work/a  ", "D:\\work\\a"},
      {"/c", "C:\\"},
      {"/c:", "C:\\"},
      {"/c/", "C:\\"},
      {"C:/Users/me", "C:\\Users\\me"},
      {"c:\\already", "c:\\already"},
      {"/home/me/x", "\\home\\me\\x"},
      {"/cd/x", "\\cd\\x"},
      {"/c:x/y", "\\c:x\\y"},
      {"/1/x", "\\1\\x"},
      {"rel/a/b", "rel\\a\\b"},
  };
  for (const auto& c : cases) {
    // The input is streamed because all rows share this line; without it a failure would not name
    // its row directly.
    EXPECT_EQ(ToWindowsPath(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace pendrel::sshfs

namespace pendrel::sshfs {
namespace {

TEST(SshfsParseRemotePath, Forms) {
  const RemotePath a = ParseRemotePath("  ssh://me@example.org:2222/srv/app ");
  EXPECT_EQ(a.Username, "me");
  EXPECT_EQ(a.Host, "example.org");
  EXPECT_EQ(a.Port, 2222);
  EXPECT_EQ(a.Path, "/srv/app");
  // Raw drops the outer spaces and the prefix but keeps the port as written.
  EXPECT_EQ(a.Raw, "me@example.org:2222/srv/app");
  const RemotePath b = ParseRemotePath("ssh://root@10.0.0.1");
  EXPECT_EQ(b.Host, "10.0.0.1");
  // Neither port nor path was given, so this and the next check see the defaults of RemotePath.
  EXPECT_EQ(b.Port, 22);
  EXPECT_EQ(b.Path, "/");
  EXPECT_EQ(ParseRemotePath("ssh://u@h/~/x").Path, "/~/x");
}

TEST(SshfsParseRemotePath, Errors) {
  EXPECT_THROW(ParseRemotePath("/home/me"), common::Error);
  try {
    ParseRemotePath("ssh://host/x");
    // Reached only if nothing was thrown; it ends the test as failed.
    FAIL();
  } catch (const common::Error& e) {
    // The message quotes the whole input, prefix included.
    EXPECT_STREQ(e.what(), "SSH 路径缺少用户名 (需要 ssh://user@host/path): ssh://host/x");
  }
}

}  // namespace
}  // namespace pendrel::sshfs

namespace pendrel::sshfs {
namespace {

// A one-letter folder counts as a drive even in a relative path, hence "a/b" gives "/A:/b". The
// share row keeps both leading slashes, since its first element after the root is empty and
// matches no drive form.
TEST(SshfsToSFTPPath, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"C:\\Users\\me", "/C:/Users/me"},
      {"/c/Users", "/C:/Users"},
      {"/C:/x", "/C:/x"},
      {"/home/me", "/home/me"},
      {"a/b", "/A:/b"},
      {"c:/x", "/c:/x"},
      {"  d  ", "/D:"},
      {"\\\\srv\\share", "//srv/share"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToSFTPPath(c.in), c.want) << c.in;
}

TEST(SshfsRemoteHomeSuffix, Table) {
  const struct {
    const char* in;
    // "" stands for the home folder itself and std::nullopt for a path outside the "~" forms, such
    // as "~user/x".
    std::optional<std::string> want;
  } cases[] = {
      {"~", ""},         {"/~", ""},          {" ~/ ", ""},           {"/~/src/", "src/"},
      {"~\\a\\b", "a/b"}, {"~user/x", std::nullopt}, {"/srv", std::nullopt}, {"/~x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteHomeSuffix(c.in), c.want) << c.in;
}

// A drive such as "C:" is an ordinary element here, so only the trailing slash goes from
// "/C:/Users/me/".
TEST(SshfsCleanSlashPath, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/root//src/", "/root/src"}, {"/a/./b/../c", "/a/c"}, {"/..", "/"},   {"", "."},
      {"a/../../b", "../b"},        {"/C:/Users/me/", "/C:/Users/me"},      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanSlashPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pendrel::sshfs
