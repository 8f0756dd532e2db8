#include "pendrel/session/state.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pendrel::session {
namespace {

TEST(SessionStateTest, WrittenByItsWireName) {
  const std::vector<std::pair<SessionState, std::string>> cases = {
      {SessionState::kRunning, "running"},
      {SessionState::kIdle, "idle"},
      {SessionState::kError, "error"},
      {SessionState::kStopped, "stopped"},
  };
  for (const auto& [state, name] : cases) {
    EXPECT_EQ(Name(state), name);
    const common::Json j = {{"state", state}};
    EXPECT_EQ(j.dump(), R"({"state":")" + name + R"("})");
  }
}

}  // namespace
}  // namespace pendrel::session
