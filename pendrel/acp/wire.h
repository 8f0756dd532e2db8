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
// The agent's own bytes of the value under key in object_text, a JSON object already known
// to be valid; the last of repeated keys, as decoding keeps. nullopt when the key is
// absent, the text is not an object, or a key at that level is written with escapes (its
// bytes cannot be matched without decoding).
std::optional<std::string_view> RawMember(std::string_view object_text, std::string_view key);

}  // namespace pendrel::acp
