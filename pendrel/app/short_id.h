#pragma once

// Short topic ids and the resolution of a client's id prefix. A short id is the shortest
// prefix, at least kShortIdMinLength characters, of the topic id without its dashes that
// no other topic's id (also without dashes) begins with; the whole dash-less id when
// every such length clashes. A prefix names a topic only when it is at least that topic's
// short id, so a prefix that fits several topics, or none, names none.
//
// Pure functions of their arguments; any thread may call them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pendrel::app {

inline constexpr std::size_t kShortIdMinLength = 8;

// The first kShortIdMinLength characters of a topic id (all of a shorter one), for log lines.
inline std::string LogID(const std::string& id) { return id.substr(0, kShortIdMinLength); }

std::string StripDashes(std::string_view id);

// The short id of id among all_ids (which may hold id itself, recognised by its full id).
// Linear in the number of ids.
std::string UniqueShortID(std::string_view id, const std::vector<std::string>& all_ids);

// The short ids of every entry of ids, in the same order: one sort, O(n log n).
std::vector<std::string> UniqueShortIDs(const std::vector<std::string>& ids);

// The full id that text names among ids: an exact id, the whole id without dashes, or a
// prefix (dashes ignored) that is at least the short id of the one topic it fits. ""
// when text names no topic; never the first topic for an empty or too short prefix.
std::string ResolveTopicPrefix(std::string_view text, const std::vector<std::string>& ids);

}  // namespace pendrel::app
