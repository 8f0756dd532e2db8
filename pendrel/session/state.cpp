#include "pendrel/session/state.h"

#include <string>

namespace pendrel::session {

namespace {

struct Named {
  SessionState state;
  std::string_view name;
};
constexpr Named kNames[] = {
    {SessionState::kRunning, "running"},
    {SessionState::kIdle, "idle"},
    {SessionState::kError, "error"},
    {SessionState::kStopped, "stopped"},
};

}  // namespace

std::string_view Name(SessionState state) {
  for (const Named& n : kNames) {
    if (n.state == state) return n.name;
  }
  return {};
}

void to_json(common::Json& j, SessionState state) { j = std::string(Name(state)); }

}  // namespace pendrel::session
