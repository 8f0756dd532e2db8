/*
 * Checks the rules behind answering with a local image file: literal tables run the path,
 * extension, content type and SSH account helpers, and the answer builders are inspected for body,
 * type and headers. The tests share no state, so they can run in any order.
 */
#include "pendrel/app/local_image.h"

#include <gtest/gtest.h>

namespace pendrel::app {
namespace {

TEST(LocalImageTest, QueryExtensionAndAccountRules) {
  EXPECT_EQ(QueryValue("p=%2Ftmp%2Fa+b.png&full=1", "p"), "/tmp/a b.png");
  EXPECT_EQ(QueryValue("x=1&p=first&p=second", "p"), "first");
  EXPECT_EQ(QueryValue("full=1", "p"), "");
  // An escape that lacks its two hex digits stays as text instead of emptying the value.
  EXPECT_EQ(QueryValue("p=100%", "p"), "100%");

  // Only a dot in the last path part counts, with both slash kinds as separators. A leading dot
  // counts too, so .env is its own extension, unlike in std::filesystem.
  struct Ext {
    const char* path;
    const char* ext;
  } exts[] = {{"C:/X/A.PNG", ".png"}, {"/a.b/c", ""}, {"C:\\d.x\\f", ""}, {"/a/b.tar.GZ", ".gz"}, {"/a/.env", ".env"}};
  for (const auto& e : exts) EXPECT_EQ(LowerExtension(e.path), e.ext) << e.path;
  EXPECT_EQ(LocalImageContentType(".png"), "image/png");
  EXPECT_EQ(LocalImageContentType(".wma"), "audio/x-ms-wma");
  EXPECT_FALSE(LocalImageContentType(".txt").has_value());

  // The paths play no part. Host case is ignored but user case is not, and a missing port equals
  // 22.
  struct Pair {
    const char* a;
    const char* b;
    bool same;
  } pairs[] = {
      {"ssh://me@Box.Example:2222/~/p", "ssh://me@box.example:2222/tmp/x.png", true},
      {"ssh://me@box/~/p", "ssh://me@box:22/a.png", true},
      {"ssh://me@box:2222/~/p", "ssh://me@box:2223/a.png", false},
      {"ssh://me@box/~/p", "ssh://Me@box/a.png", false},
      {"ssh://box/~/p", "ssh://box/a.png", false},  // no user: does not parse
      {"/home/me/p", "ssh://me@box/a.png", false},
  };
  for (const auto& p : pairs) EXPECT_EQ(SameSSHAuthority(p.a, p.b), p.same) << p.a << " " << p.b;
}

TEST(LocalImageTest, AnswersCarryTheSecurityHeaders) {
  auto has = [](const platform::WebResponse& r, const char* name, const char* value) {
    for (const auto& [n, v] : r.headers) {
      if (n == name && v == value) return true;
    }
    return false;
  };
  auto err = LocalImageError(404, "not found");
  EXPECT_EQ(err.body, "not found\n");
  EXPECT_EQ(err.mime_type, "text/plain; charset=utf-8");
  auto raw = LocalImageAnswer(std::string(300 * 1024, 'x'), 300 * 1024, ".png", "image/png", false);
  EXPECT_EQ(raw.mime_type, "image/png");
  EXPECT_FALSE(has(raw, "Cache-Control", "private, max-age=300"));  // not an image after all
  auto small = LocalImageAnswer("<svg/>", 6, ".svg", "image/svg+xml", false);
  EXPECT_TRUE(has(small, "Cache-Control", "private, max-age=300"));
  for (const auto* r : {&err, &raw, &small}) {
    EXPECT_TRUE(has(*r, "X-Content-Type-Options", "nosniff"));
    EXPECT_TRUE(has(*r, "Content-Security-Policy", "sandbox"));
  }
}

}  // namespace
}  // namespace pendrel::app
