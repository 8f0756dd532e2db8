#include "common/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(WildcardTest, Match) {
  const struct {
    std::string pattern, text;
    bool want;
  } cases[] = {
      // whole-text literal
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ABC", false},  // callers lower-case both
      // "*" and "?"
      {"*", "", true},
      {"*", "anything at all", true},
      {"a*", "a", true},
      {"a*c", "abbbc", true},
      {"a*c", "abbb", false},
      {"*b*", "abc", true},
      {"a**c", "ac", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"??", "中文", true},  // code points, not bytes
      {"?", "中", true},
      {"*文", "中文", true},
      {"*/src", "c:/work/src", true},  // "/" is an ordinary character
      // a backslash is ordinary, and neither "*" nor "?" crosses it
      {"a\\b", "a\\b", true},
      {"a*", "a\\b", false},
      {"*b", "a\\b", false},
      {"a?b", "a\\b", false},
      {"a\\*", "a\\bc", true},
      {"*\\*", "x\\y", true},
      {"*\\*", "x\\y\\z", false},
      // sets
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[a-cx-z]", "y", true},
      {"[z-a]", "m", false},  // reversed range is empty, not malformed
      {"[中文]", "文", true},
      {"[\\]", "\\", true},
      {"[^a]", "\\", true},
      {"[]]", "]", false},  // a set cannot start with "]"
      {"a]", "a]", true},   // "]" outside a set is literal
      {"v[0-9].[0-9]*", "v1.2rc", true},
      // malformed: nothing matches
      {"[x", "x", false},
      {"[x", "[x", false},
      {"[]", "[]", false},
      {"[^]", "^", false},
      {"[a-", "a", false},
      {"[a-]", "a", false},
      {"[-a]", "-", false},
      {"[", "[", false},
      {"ok*[", "ok", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.want)
        << "pattern " << c.pattern << " text " << c.text;
  }
}

TEST(WildcardTest, LongTextStaysLinear) {
  const std::string text(20000, 'a');
  EXPECT_TRUE(WildcardMatch("*a*a*a*", text));
  EXPECT_FALSE(WildcardMatch("*a*a*b*", text));
}

TEST(WildcardTest, HasWildcard) {
  const struct {
    std::string pattern;
    bool want;
  } cases[] = {{"", false},  {"plain name", false}, {"a\\b]", false},
               {"a*", true}, {"?", true},           {"x[", true}};
  for (const auto& c : cases) EXPECT_EQ(HasWildcard(c.pattern), c.want) << c.pattern;
}

}  // namespace
}  // namespace common
