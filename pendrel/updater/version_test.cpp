#include "pendrel/updater/version.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pendrel::updater {
namespace {

TEST(VersionTest, NewerByMajorMinorPatchOnly) {
  struct Case {
    const char* remote;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.240", "1.0.239-2609061740", true},
      {"v1.0.239", "1.0.239-2609061740", false},  // one leading v dropped
      {"1.0.239+5", "1.0.239-2609061740", false},  // build text after + ignored
      {"1.1", "1.0.239-2609061740", true},         // the missing patch counts 0
      {"1.0", "1.0.239", false},
      {"1.2.3.4", "1.2.1", false},  // third part "3.4" is no whole number: 1.2.0
      {"1.2.3.4", "1.1.9", true},
      {"0.0.1", "dev", true},  // "dev" reads 0.0.0
      {"0.0.0", "dev", false},
      {"", "dev", false},
      {"V1.0.0", "0.9", false},  // only a lower-case v is dropped
      {"2", "1.9.9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNewer(c.remote, c.current), c.newer) << c.remote << " vs " << c.current;
  }
  EXPECT_EQ(ParseVersion("1.2.3.4"), (Version{1, 2, 0}));
  EXPECT_EQ(ParseVersion("v3.4.5-beta"), (Version{3, 4, 5}));
}

TEST(VersionTest, RecordReadsThisPlatformsEntry) {
  const auto rec = ParseVersionInfo(R"({"version":"1.0.1","url":"u","notes":"n",
    "platforms":{"windows_amd64":{"url":"w","version":"9.9.9"},
                 "linux_amd64":{"url":"l","filename":"f.zip","version":"","sha256":"ab"}}})");
  EXPECT_EQ(rec.PlatformURL(), "l");
  EXPECT_EQ(rec.PlatformVersion(), "");
  ASSERT_NE(rec.Platform(), nullptr);
  EXPECT_EQ(rec.Platform()->sha256, "ab");
  EXPECT_EQ(ParseVersionInfo(R"({"version":"1"})").PlatformURL(), "");
  EXPECT_NE(test::ErrorOf([] { ParseVersionInfo("<html>502</html>"); }), "");
  EXPECT_NE(test::ErrorOf([] { ParseVersionInfo(R"({"version":1})"); }), "");
}

}  // namespace
}  // namespace pendrel::updater
