// The main of every test binary: the tests run with TMPDIR pointing into a fresh folder of
// their own, so nothing they or the programs they start write as temporary files (the
// private temporary folder pendrel-<uid> among them) lands in the user's real one, and two
// test processes never share a temporary name. The folder is removed at the end.
//
// A run in which a test skipped and none failed ends with the line "pendrel-tests: N skipped",
// which ctest reads (SKIP_REGULAR_EXPRESSION) to report the entry as skipped, not passed.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace {

// A death test's child runs the binary again; it keeps its parent's folder (TMPDIR is
// inherited), so both see the same files.
bool IsDeathTestChild(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test")) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool child = IsDeathTestChild(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (child) return RUN_ALL_TESTS();
  const char* outer = std::getenv("TMPDIR");
  std::string base = outer != nullptr && outer[0] == '/' ? outer : "/tmp";
  std::string pattern = base + "/pendrel-tests-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror(("test main: mkdtemp " + pattern).c_str());
    return 2;
  }
  ::setenv("TMPDIR", pattern.c_str(), 1);
  const int status = RUN_ALL_TESTS();
  const auto* unit = testing::UnitTest::GetInstance();
  if (unit->skipped_test_count() > 0 && unit->failed_test_count() == 0) {
    std::printf("pendrel-tests: %d skipped\n", unit->skipped_test_count());
  }
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
  return status;
}
