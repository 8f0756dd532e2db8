/*
 * Checks how a Machine moves each key between states when it is given session-state texts, event
 * texts and direct sets. The first test builds a fresh Machine for each table row and feeds it one
 * input, so no row can affect another. The second keeps one Machine through a sequence of calls,
 * where the order matters. Both read the result through Get, which must give kUnknown for a key
 * without an entry.
 */
#include "pendrel-cli/statemachine/machine.h"

#include <gtest/gtest.h>

#include <string>

namespace pcli::statemachine {
namespace {

enum class Input { kSession, kEvent };

TEST(StateMachineTest, Transitions) {
  // "running" gives kIdle from kUnknown, kStarting or kStopped but must not disturb kBusy or
  // kWaitingPermission. "idle", "error" and "turn_outcome" leave the state as it was.
  const struct {
    State start;  // kUnknown: no entry
    Input input;
    std::string value;
    State want;
  } cases[] = {
      {kUnknown, Input::kSession, "running", kIdle},
      {kStarting, Input::kSession, "running", kIdle},
      {kStopped, Input::kSession, "running", kIdle},
      {kIdle, Input::kSession, "running", kIdle},
      {kBusy, Input::kSession, "running", kBusy},
      {kWaitingPermission, Input::kSession, "running", kWaitingPermission},
      {kUnknown, Input::kSession, "stopped", kStopped},
      {kBusy, Input::kSession, "stopped", kStopped},
      {kWaitingPermission, Input::kSession, "starting", kStarting},
      {kUnknown, Input::kSession, "starting", kStarting},
      {kBusy, Input::kSession, "idle", kBusy},
      {kStopped, Input::kSession, "error", kStopped},
      {kUnknown, Input::kSession, "idle", kUnknown},
      {kUnknown, Input::kSession, "Running", kUnknown},  // exact texts only
      {kIdle, Input::kEvent, "delta", kBusy},
      {kUnknown, Input::kEvent, "thinking", kBusy},
      {kStopped, Input::kEvent, "tool", kBusy},
      {kWaitingPermission, Input::kEvent, "delta", kBusy},
      {kStarting, Input::kEvent, "user_msg", kBusy},
      {kBusy, Input::kEvent, "tool", kBusy},
      {kBusy, Input::kEvent, "prompt_done", kIdle},
      {kUnknown, Input::kEvent, "prompt_done", kIdle},
      {kWaitingPermission, Input::kEvent, "prompt_done", kIdle},
      {kIdle, Input::kEvent, "turn_outcome", kIdle},
      {kWaitingPermission, Input::kEvent, "turn_outcome", kWaitingPermission},
      {kUnknown, Input::kEvent, "turn_outcome", kUnknown},
  };
  for (const auto& c : cases) {
    Machine m;
    // A kUnknown start is made by storing nothing, so those rows cover the first input a key ever
    // gets.
    if (c.start != kUnknown) m.Set("t", c.start);
    if (c.input == Input::kSession) {
      m.OnSessionState("t", c.value);
    } else {
      m.OnACPEvent("t", c.value);
    }
    // All rows share this line, so the message names the start and the input. The check after it
    // catches an input for "t" that leaks into another key.
    EXPECT_EQ(m.Get("t"), c.want) << "from " << c.start << " on " << c.value;
    EXPECT_EQ(m.Get("other"), kUnknown);
  }
}

TEST(StateMachineTest, SetOverridesAndInvalidateForgetsAll) {
  Machine m;
  m.OnSessionState("a", "running");
  m.Set("a", kWaitingPermission);
  m.Set("b", kBusy);
  m.Set("b", kIdle);
  EXPECT_EQ(m.Get("a"), kWaitingPermission);
  EXPECT_EQ(m.Get("b"), kIdle);
  m.InvalidateAll();
  EXPECT_EQ(m.Get("a"), kUnknown);
  EXPECT_EQ(m.Get("b"), kUnknown);
  // After the reset a "running" text must work as on a fresh machine: the earlier
  // kWaitingPermission may not survive and block the move to kIdle.
  m.OnSessionState("a", "running");
  EXPECT_EQ(m.Get("a"), kIdle);
}

}  // namespace
}  // namespace pcli::statemachine
