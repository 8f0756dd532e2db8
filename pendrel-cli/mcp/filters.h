#pragma once
// The pure parts of the MCP tools: the topic-list filters of list_topics and the
// content-type filter of get_chat_history. No state; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "pendrel-cli/bridge/types.h"

namespace pcli::mcp {

// Name filter: both lower-cased; a glob over the whole name, or, for a filter without
// "*", "?" and "[", a substring.
bool WildcardMatchMCP(std::string_view filter, std::string_view name);
// Path filter: backslashes read as "/", both lower-cased, substring.
bool PathMatchMCP(std::string_view filter, std::string_view work_dir);
// State filter: "active"/"活跃", the alias words, else the lower-cased state itself.
bool MatchStateMCP(std::string_view filter, std::string_view session_state);

// Keeps the topics that pass every non-empty filter, in list order.
std::vector<bridge::Topic> FilterTopics(const std::vector<bridge::Topic>& topics,
                                        const std::string& name, const std::string& path,
                                        const std::string& state);

struct TypesFilter {
  bool user = false;
  bool assistant = false;
  bool thinking = false;
  bool tool = false;
};
// Empty: user, assistant and thinking. Otherwise the comma-separated exact words.
TypesFilter ParseMCPTypesFilter(std::string_view types);

// Rewrites a GetACPHistory reply keeping only the selected content of each turn; the
// result is compact with the reply's members sorted by key. Throws common::Error when
// the reply, its turns or a turn's responses do not decode.
std::string FilterChatHistory(std::string_view raw, const TypesFilter& filter);

// Raw JSON made compact the way a Go encoder writes a raw value: blanks outside strings
// removed, "<", ">", "&", U+2028 and U+2029 inside strings escaped, all else kept.
std::string CompactRaw(std::string_view raw);

}  // namespace pcli::mcp
