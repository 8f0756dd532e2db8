/*
 * Selects topics by name, path and state, and cuts chat history down to chosen content types. The
 * topic side lower-cases text and combines three independent matchers. The history side splits raw
 * JSON text into members and elements, drops the unwanted ones and joins the rest again, so kept
 * values are never parsed into numbers or objects and keep their spelling and inner key order.
 * Kept values pass through CompactRaw, which gives the output one uniform form.
 */
#include "pendrel-cli/mcp/filters.h"

#include <map>
#include <utility>

#include "common/error.h"
#include "common/rawjson.h"
#include "common/unicase.h"
#include "common/utf8.h"
#include "common/wildcard.h"

namespace pcli::mcp {

namespace {

// Continues after the inserted text, so a replacement is not scanned again. The searched text must
// not be empty, or the loop would never end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string SlashPath(std::string_view path) {
  return common::ToLowerUnicode(ReplaceAll(ReplaceAll(std::string(path), "\\\\", "/"), "\\", "/"));
}

struct StateAlias {
  const char* word;
  const char* state;
};
// Compared with an already lower-cased filter, so a word with a capital letter here would never
// match.
constexpr StateAlias kStateAliases[] = {
    {"run", "running"},       {"running", "running"}, {"运行", "running"},   {"运行中", "running"},
    {"idle", "idle"},         {"空闲", "idle"},       {"ready", "idle"},     {"stop", "stopped"},
    {"stopped", "stopped"},   {"停止", "stopped"},    {"已停止", "stopped"}, {"start", "starting"},
    {"starting", "starting"}, {"启动中", "starting"},
};

// The member value of an object text, or nullptr when absent (last one wins, as in a map).
const std::string* Member(const std::vector<std::pair<std::string, std::string>>& members,
                          std::string_view key) {
  const std::string* found = nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) found = &v;
  }
  return found;
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The chosen responses as one compact array, or an empty text when none is chosen.
std::string FilterResponses(const std::string& raw, const TypesFilter& filter) {
  std::string out;
  for (const std::string& response : common::RawElements(raw)) {
    const auto members = common::RawMembers(response);
    const std::string* type = Member(members, "type");
    // The member is raw text and still carries its quotes. A response with no type, or with
    // another type, counts as assistant content.
    const bool is_thinking = type != nullptr && TrimQuotes(*type) == "thinking";
    if (is_thinking ? !filter.thinking : !filter.assistant) continue;
    out += out.empty() ? "[" : ",";
    out += CompactRaw(response);
  }
  return out.empty() ? out : out + "]";
}

// Writes members in the fixed order below, whatever the input order, and drops those not named. A
// missing id or timestamp becomes null, other missing members are left out: {"usage":{},"id":7}
// gives {"id":7,"timestamp":null,"usage":{}}.
std::string FilterTurn(std::string_view raw, const TypesFilter& filter) {
  const auto members = common::RawMembers(raw);
  std::string out = "{";
  auto put = [&](std::string_view key, const std::string& value) {
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(key) + "\":" + value;
  };
  auto copy = [&](std::string_view key) {
    if (const std::string* v = Member(members, key)) put(key, CompactRaw(*v));
  };
  const std::string* id = Member(members, "id");
  put("id", id ? CompactRaw(*id) : "null");
  const std::string* ts = Member(members, "timestamp");
  put("timestamp", ts ? CompactRaw(*ts) : "null");
  copy("source");
  copy("outcome");
  copy("modelId");
  if (filter.user) copy("question");
  if (filter.assistant || filter.thinking) {
    if (const std::string* responses = Member(members, "responses")) {
      // A null list, or one with nothing kept, leaves the key out instead of writing an empty
      // array.
      const std::string kept = *responses == "null" ? "" : FilterResponses(*responses, filter);
      if (!kept.empty()) put("responses", kept);
    }
  }
  if (filter.tool) copy("toolCalls");
  copy("usage");
  return out + "}";
}

}  // namespace

bool WildcardMatchMCP(std::string_view filter, std::string_view name) {
  const std::string f = common::ToLowerUnicode(filter);
  const std::string n = common::ToLowerUnicode(name);
  if (common::WildcardMatch(f, n)) return true;
  // "build" finds "nightly-build" as a substring, but "b*" does not, since a glob has to cover the
  // whole name.
  return !common::HasWildcard(f) && n.find(f) != std::string::npos;
}

bool PathMatchMCP(std::string_view filter, std::string_view work_dir) {
  return SlashPath(work_dir).find(SlashPath(filter)) != std::string::npos;
}

// Alias words are compared with the state exactly as given; only the fallback lower-cases it.
// "RUN" therefore matches "running" but not "Running".
bool MatchStateMCP(std::string_view filter, std::string_view session_state) {
  const std::string f = common::ToLowerUnicode(common::TrimSpace(filter));
  if (f == "active" || f == "活跃") return session_state == "running" || session_state == "idle";
  for (const StateAlias& a : kStateAliases) {
    if (f == a.word) return session_state == a.state;
  }
  return common::ToLowerUnicode(session_state) == f;
}

std::vector<bridge::Topic> FilterTopics(const std::vector<bridge::Topic>& topics,
                                        const std::string& name, const std::string& path,
                                        const std::string& state) {
  if (name.empty() && path.empty() && state.empty()) return topics;
  std::vector<bridge::Topic> kept;
  for (const bridge::Topic& t : topics) {
    if (!name.empty() && !WildcardMatchMCP(name, t.name)) continue;
    if (!path.empty() && !PathMatchMCP(path, t.work_dir)) continue;
    if (!state.empty() && !MatchStateMCP(state, t.session_state)) continue;
    kept.push_back(t);
  }
  return kept;
}

TypesFilter ParseMCPTypesFilter(std::string_view types) {
  // Tool calls are off by default and must be asked for. Text without a known word, such as ",",
  // leaves all four flags false.
  if (types.empty()) return {.user = true, .assistant = true, .thinking = true, .tool = false};
  TypesFilter f;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = types.find(',', start);
    // For "user, tool" the comma is at 4, giving "user"; the second piece starts at 5 and is
    // trimmed to "tool". With no further comma the length is huge and substr stops at the end.
    const std::string_view piece = common::TrimSpace(types.substr(start, comma - start));
    if (piece == "user") f.user = true;
    if (piece == "assistant") f.assistant = true;
    if (piece == "thinking") f.thinking = true;
    if (piece == "tool") f.tool = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return f;
}

std::string FilterChatHistory(std::string_view raw, const TypesFilter& filter) {
  std::map<std::string, std::string> members;  // sorted by key, last one wins
  // Turn values are compacted again in FilterTurn, which changes nothing because existing escapes
  // are copied as they are.
  for (auto& [k, v] : common::RawMembers(raw)) members[k] = CompactRaw(v);
  const auto turns = members.find("turns");
  // Null or absent turns stay as they are.
  if (turns != members.end() && turns->second != "null") {
    std::string out = "[";
    for (const std::string& turn : common::RawElements(turns->second)) {
      if (out.size() > 1) out += ",";
      out += FilterTurn(turn, filter);
    }
    turns->second = out + "]";
  }
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ",";
    // Keys arrive without quotes, so they are quoted and escaped anew.
    out += common::DumpCompact(common::Json(k)) + ":" + v;
  }
  return out + "}";
}

// Expects valid JSON and checks nothing; it only tracks whether it is inside a string.
std::string CompactRaw(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '\\' && i + 1 < raw.size()) {
      out += c;
      out += raw[++i];
    } else if (c == '"') {
      in_string = false;
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (raw.compare(i, 3, "\xE2\x80\xA8") == 0 || raw.compare(i, 3, "\xE2\x80\xA9") == 0) {
      // Both separators take three UTF-8 bytes and differ in the last. Skipping two here plus the
      // loop's own step passes all three.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace pcli::mcp
