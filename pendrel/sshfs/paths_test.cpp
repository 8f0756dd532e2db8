#include "pendrel/sshfs/paths.h"

#include <gtest/gtest.h>

namespace pendrel::sshfs {
namespace {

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
    EXPECT_EQ(ToWindowsPath(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace pendrel::sshfs
