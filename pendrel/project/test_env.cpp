#include "pendrel/project/test_env.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "common/random.h"

namespace pendrel::project {
namespace {

constexpr const char* kEnvNames[] = {"APPDATA", "USERPROFILE", "XDG_CONFIG_HOME", "HOME", "TMPDIR"};

}  // namespace

void ProjectEnvTest::SetUp() {
  root_ = std::filesystem::temp_directory_path() /
          ("pendrel-project-" + std::to_string(::getpid()) + "-" + common::RandomHex(4));
  std::filesystem::create_directories(root_ / "appdata");
  std::filesystem::create_directories(root_ / "home");
  std::filesystem::create_directories(root_ / "tmp");
  for (const char* name : kEnvNames) {
    if (const char* v = std::getenv(name)) saved_env_[name] = v;
    ::unsetenv(name);
  }
  ::setenv("APPDATA", (root_ / "appdata").c_str(), 1);
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  data_dir_ = root_ / "appdata" / "Pendrel";
  log_ = std::fopen((root_ / "process.log").c_str(), "w+");
  common::SetLogFile(log_);
}

void ProjectEnvTest::TearDown() {
  common::SetLogFile(nullptr);
  if (log_ != nullptr) std::fclose(log_);
  for (const char* name : kEnvNames) ::unsetenv(name);
  for (const auto& [k, v] : saved_env_) ::setenv(k.c_str(), v.c_str(), 1);
  std::filesystem::remove_all(root_);
}

std::string ProjectEnvTest::LogText() const {
  if (log_ != nullptr) std::fflush(log_);
  std::ifstream in(root_ / "process.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace pendrel::project
