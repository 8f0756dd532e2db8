/*
 * Pins the private folder and data root for local and remote work directories, first with an
 * explicit data directory and then with the one found through the environment. The fixed hashes
 * guard the mirror names, since a changed name would separate a remote project from its existing
 * mirror.
 */
#include "pendrel/project/paths.h"

#include <gtest/gtest.h>

#include "pendrel/project/test_env.h"

namespace pendrel::project {
namespace {

// Hashes computed independently (sha256sum) over the exact work-directory texts.
constexpr const char* kNoPortHex = "7c1fef528ed4e899";    // ssh://root@10.0.0.5/srv/app
// The port is part of the hashed text, so writing out ":22" selects a different mirror from
// leaving it off.
constexpr const char* kWithPortHex = "4ec81a543d83626d";  // ssh://root@10.0.0.5:22/srv/app

TEST(ProjectPaths, PrivateDirAndDataRoot) {
  struct Case {
    const char* work_dir;
    std::string pendrel_dir;
    std::string data_root;
  };
  const std::string mirrors = "/data/Pendrel/ssh_projects/";
  // The private folder is normalized while the local data root stays verbatim. The upper-case
  // prefix is taken as a path, so its double slash collapses.
  const Case cases[] = {
      {"/home/u/proj", "/home/u/proj/.pendrel", "/home/u/proj"},
      {"/home/u/proj/", "/home/u/proj/.pendrel", "/home/u/proj/"},
      {"/home/u//proj/./x/..", "/home/u/proj/.pendrel", "/home/u//proj/./x/.."},
      {"SSH://root@h/srv", "SSH:/root@h/srv/.pendrel", "SSH://root@h/srv"},  // local path
      {"ssh://root@10.0.0.5/srv/app", mirrors + kNoPortHex + "/.pendrel", mirrors + kNoPortHex},
      {"ssh://root@10.0.0.5:22/srv/app", mirrors + kWithPortHex + "/.pendrel",
       mirrors + kWithPortHex},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(LocalPendrelDir(tc.work_dir, "/data/Pendrel"), tc.pendrel_dir) << tc.work_dir;
    EXPECT_EQ(LocalDataRoot(tc.work_dir, "/data/Pendrel"), tc.data_root) << tc.work_dir;
  }
  EXPECT_TRUE(IsRemoteWorkDir("ssh://a@b/c"));
  EXPECT_FALSE(IsRemoteWorkDir("SSH://a@b/c"));
}

using ProjectPathsEnv = ProjectEnvTest;

TEST_F(ProjectPathsEnv, DefaultDataDirComesFromEnvironment) {
  const std::string work_dir = "ssh://root@10.0.0.5/srv/app";
  const std::string mirror = (data_dir_ / "ssh_projects" / kNoPortHex).string();
  EXPECT_EQ(LocalDataRoot(work_dir), mirror);
  EXPECT_EQ(LocalPendrelDir(work_dir), mirror + "/.pendrel");
  EXPECT_FALSE(std::filesystem::exists(data_dir_));  // nothing is created
}

}  // namespace
}  // namespace pendrel::project
