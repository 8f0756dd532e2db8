#include "common/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ErrorTest, WrapJoinsContextAndCause) {
  EXPECT_STREQ(Error::Wrap("保存失败", "磁盘已满").what(), "保存失败: 磁盘已满");
  const std::runtime_error cause("inner");
  EXPECT_STREQ(Error::Wrap("outer", cause).what(), "outer: inner");
  // A wrapped Error nests, so the user sees the whole chain.
  EXPECT_STREQ(Error::Wrap("a", Error::Wrap("b", "c")).what(), "a: b: c");
}

TEST(ErrorTest, FromErrnoUsesTheSystemText) {
  EXPECT_STREQ(Error::FromErrno("open x", ENOENT).what(), "open x: No such file or directory");
}

}  // namespace
}  // namespace common
