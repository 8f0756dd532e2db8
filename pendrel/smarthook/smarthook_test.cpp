/*
 * Checks that actions keep their compact JSON form, that pauses stay within bounds, and that the
 * stub reports its fixed error.
 */
#include "pendrel/smarthook/smarthook.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace pendrel::smarthook {
namespace {

TEST(SmartHookAction, JsonLeavesOutEmptyFields) {
  EXPECT_EQ(common::Json(Action{"noop", "", 0}).dump(), R"({"type":"noop"})");
  EXPECT_EQ(common::Json(Action{"send", "hi", 0}).dump(), R"({"type":"send","content":"hi"})");
  EXPECT_EQ(common::Json(Action{"wait", "", 250}).dump(), R"({"type":"wait","ms":250})");
  // Reads back an object without "content", which has to give the empty default.
  EXPECT_EQ(common::Json::parse(R"({"type":"wait","ms":7})").get<Action>(),
            (Action{"wait", "", 7}));
}

TEST(SmartHookAction, WaitIsClamped) {
  struct Case {
    std::int64_t ms;
    std::int64_t want;
  };
  // Covers below the minimum, negative, in range and above the maximum.
  for (const Case& c : {Case{5, 100}, Case{-1, 100}, Case{1500, 1500}, Case{60000, 30000}}) {
    EXPECT_EQ(WaitDuration(Action{"wait", "", c.ms}).count(), c.want) << c.ms;
  }
}

TEST(SmartHookStub, AlwaysFails) {
  StubExecutor stub;
  try {
    (void)stub.Execute(std::chrono::steady_clock::now(), "text", {});
    // Reached only when Execute returns; without it a stub that stopped throwing would pass.
    FAIL() << "no error";
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), kStubError);
  }
}

}  // namespace
}  // namespace pendrel::smarthook
