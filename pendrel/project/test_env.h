#pragma once
// Test-only: a private folder with the data-directory and temporary-folder variables
// pointed into it, restored afterwards, and the process log captured in a file.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pendrel::project {

class ProjectEnvTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Everything logged since SetUp.
  std::string LogText() const { return log_->Text(); }

  std::filesystem::path root_;      // private folder, removed afterwards
  std::filesystem::path data_dir_;  // root_/appdata/Pendrel

 private:
  std::unique_ptr<test::PrivateHome> home_;
  std::unique_ptr<test::CapturedLog> log_;
};

}  // namespace pendrel::project
