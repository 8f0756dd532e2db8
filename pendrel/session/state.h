#pragma once
// SessionState: the state of a topic's session as the front end and the bridge see it, for
// terminal sessions and agent connections alike. Crosses to the page and the bridge as its
// name ("running", "idle", "error", "stopped"), which never changes.

#include <string_view>

#include "common/json.h"

namespace pendrel::session {

enum class SessionState {
  kRunning,  // output arrived lately, or the agent works on a prompt
  kIdle,     // quiet for a while, or the agent waits for a prompt
  kError,    // quiet after an error line (terminal sessions only)
  kStopped,  // the tool or agent has ended
};

std::string_view Name(SessionState state);
void to_json(common::Json& j, SessionState state);

}  // namespace pendrel::session
