/*
 * Checks which base folder PrivateBase picks, by path text alone.
 */
#include "pendrel/project/private_files.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pendrel::project {
namespace {

TEST(PrivateBaseTest, TheFolderHoldingTheLastPrivateLevel) {
  struct Case {
    std::string path, base;
  };
  // With nested private levels the last one counts, dots are resolved before the search, and a
  // name must match whole: ".pendrelx" is an ordinary folder, so its file's parent is the base.
  const std::vector<Case> cases = {
      {"/w/.pendrel", "/w"},
      {"/w/.pendrel/", "/w"},
      {"/w/.pendrel/chat/acp/t/2026-01-01.json", "/w"},
      {"/w/.pendrel/tabs/abc/session_history/x.bin", "/w"},
      {"/a/.pendrel/b/.pendrel/rules.json", "/a/.pendrel/b"},
      {"/data/ssh_projects/0123/.pendrel/logs/x.log", "/data/ssh_projects/0123"},
      {"/w/./.pendrel/../.pendrel/x", "/w"},
      {"/w/other/file.json", "/w/other"},
      {"/w/.pendrelx/file.json", "/w/.pendrelx"},
  };
  for (const Case& c : cases) EXPECT_EQ(PrivateBase(c.path).string(), c.base) << c.path;
}

}  // namespace
}  // namespace pendrel::project
