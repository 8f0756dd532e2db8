#include "pendrel/platform/file_drop.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pendrel::platform {
namespace {

TEST(PlatformFileDrop, LocalPathsFromUriList) {
  struct Case {
    const char* what;
    std::string list;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"one file, CRLF", "file:///tmp/a.txt\r\n", {"/tmp/a.txt"}},
      {"two, in order, LF only", "file:///tmp/b\nfile:///tmp/a\n", {"/tmp/b", "/tmp/a"}},
      {"percent-encoded blank and CJK", "file:///tmp/a%20b/%E4%B8%AD.txt", {"/tmp/a b/中.txt"}},
      {"a backslash is a name character", "file:///tmp/a%5Cb", {"/tmp/a\\b"}},
      {"bytes that are not UTF-8 stay", "file:///tmp/%FF", {"/tmp/\xff"}},
      {"localhost is here", "file://localhost/tmp/x", {"/tmp/x"}},
      {"another host is not", "file://elsewhere/tmp/x", {}},
      {"web links are not files", "https://example.com/a.txt\r\nfile:///tmp/c\r\n", {"/tmp/c"}},
      {"comment lines", "# from a file manager\r\nfile:///tmp/d\r\n", {"/tmp/d"}},
      {"an encoded NUL is refused", "file:///tmp/a%00b", {}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalPathsFromUriList(c.list), c.paths) << c.what;
}

}  // namespace
}  // namespace pendrel::platform
