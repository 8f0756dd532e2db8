#include "pendrel/platform/desktop_open.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/error.h"
#include "tests/support/test_support.h"

namespace pendrel::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

std::string Slurp(const fs::path& p) { return test::ReadText(p); }

// PATH points at a folder holding a fake xdg-open that records its argument and pid.
class DesktopOpenTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pendrel-desktop-open-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    saved_cwd_ = fs::current_path();
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::current_path(saved_cwd_);
    fs::remove_all(dir_);
  }
  void InstallFakeOpener() {
    const fs::path script = dir_ / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (dir_ / "arg").string()
                          << "'\necho $$ > '" << (dir_ / "pid.tmp").string() << "'\n/bin/mv '"
                          << (dir_ / "pid.tmp").string() << "' '" << (dir_ / "pid").string()
                          << "'\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  fs::path dir_;
  std::string saved_path_;
  fs::path saved_cwd_;
};

bool PollUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(DesktopOpenTest, StartsOpenerWithAbsolutePathAndReapsIt) {
  InstallFakeOpener();
  fs::current_path(dir_);
  OpenInFileManager("--help");
  ASSERT_TRUE(PollUntil([&] { return fs::exists(dir_ / "pid"); }, std::chrono::seconds(5)));
  EXPECT_EQ(Slurp(dir_ / "arg"), (dir_ / "--help").string());
  // A zombie keeps its /proc entry until it is reaped.
  const fs::path proc = "/proc/" + std::to_string(std::stoi(Slurp(dir_ / "pid")));
  EXPECT_TRUE(PollUntil([&] { return !fs::exists(proc); }, std::chrono::seconds(5)));
}

TEST_F(DesktopOpenTest, MissingOpenerIsAnError) {
  EXPECT_THROW(OpenInFileManager(dir_), common::Error);
}

}  // namespace
}  // namespace pendrel::platform
