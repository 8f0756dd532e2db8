#pragma once
// The agent's event kinds under the agent-protocol package's names. They are defined in
// common/event_kind.h, where the bridge's client programs read the same names.

#include "common/event_kind.h"

namespace pendrel::acp {

using common::wire::EventKind;
using common::wire::EventKindFromName;
using common::wire::IsToolUpdate;
using common::wire::ToName;
using common::wire::UpdateKind;
using common::wire::UpdateKindFromName;

}  // namespace pendrel::acp
