#pragma once
// JSON texts as the agent protocol carries them. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace pendrel::acp {

// Compact, without HTML escaping, so the agent's texts stay as sent; never throws
// (invalid UTF-8 becomes U+FFFD).
std::string EncodeWire(const common::Json& value);
// The text decoded as a JSON object; nullopt for anything else or invalid JSON.
std::optional<common::Json> DecodeObject(std::string_view text);

}  // namespace pendrel::acp
