/*
 * Creates the private home first, then the log capture inside it, and releases them in reverse
 * order.
 */
#include "pendrel/project/test_env.h"

namespace pendrel::project {

void ProjectEnvTest::SetUp() {
  home_ = std::make_unique<test::PrivateHome>();
  root_ = home_->Root();
  data_dir_ = home_->DataDir();
  log_ = std::make_unique<test::CapturedLog>(root_ / "process.log");
}

void ProjectEnvTest::TearDown() {
  log_.reset();
  home_.reset();
}

}  // namespace pendrel::project
