#pragma once
// Test-only: a private folder with the data-directory and temporary-folder variables
// pointed into it, restored afterwards, and the process log captured in a file.

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace pendrel::project {

class ProjectEnvTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Everything logged since SetUp.
  std::string LogText() const;

  std::filesystem::path root_;      // private folder, removed afterwards
  std::filesystem::path data_dir_;  // root_/appdata/Pendrel

 private:
  std::map<std::string, std::string> saved_env_;
  std::FILE* log_ = nullptr;
};

}  // namespace pendrel::project
