#include "pendrel-agent/bridge/history.h"

#include <algorithm>
#include <optional>

#include "common/error.h"
#include "common/timefmt.h"

namespace pagent::bridge {

using common::Json;

namespace {

constexpr common::StrictFields kFields("history ");

std::string Text(const Json& j, const char* key) { return kFields.Text(j, key); }

std::int64_t Int(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  kFields.ThrowType(key, "integer");
}

// The entries of a list key; absent or null is an empty list, null entries are skipped.
std::vector<const Json*> Entries(const Json& j, const char* key) {
  std::vector<const Json*> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) kFields.ThrowType(key, "list");
  for (const Json& e : *it) {
    if (e.is_null()) continue;
    kFields.RequireObject(e, key);
    out.push_back(&e);
  }
  return out;
}

// A member object, or null when absent or null.
const Json* Member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  kFields.RequireObject(*it, key);
  return &*it;
}

std::int64_t TimeOr(const std::string& text, std::int64_t now_ms) {
  if (auto t = common::ParseRfc3339(text)) return common::UnixMillis(t->time);
  return now_ms;
}

struct PendingNote {
  std::int64_t ts = 0;
  std::string data;
};

// Appends one content event under the turn's rising time: its own time when that is
// later than the last event's, else one millisecond after it.
void Emit(std::vector<HistoryEvent>& events, std::int64_t& p, const std::string& turn_id,
          std::string type, std::string data, std::int64_t at) {
  const std::int64_t ts = p < at ? at : p + 1;
  p = ts;
  events.push_back({std::move(type), std::move(data), ts, turn_id, ""});
}

std::string ResponseKind(const Json& response, bool thinking_item) {
  return thinking_item || Text(response, "type") == "thinking" ? "thinking" : "delta";
}

void AppendItems(std::vector<HistoryEvent>& events, std::int64_t& p, const std::string& turn_id,
                 const std::vector<const Json*>& items) {
  for (const Json* item : items) {
    const std::string type = Text(*item, "type");
    if (type == "tool") {
      if (const Json* tool = Member(*item, "tool"))
        Emit(events, p, turn_id, "tool", SerializeTool(*tool), Int(*tool, "at"));
    } else if (type == "text" || type == "thinking") {
      if (const Json* r = Member(*item, "response"))
        Emit(events, p, turn_id, ResponseKind(*r, type == "thinking"), Text(*r, "content"),
             Int(*r, "at"));
    }
  }
}

// The older stored form: responses and tool calls in two lists, replayed by their times
// when all of them have one, else responses first.
void AppendOlderForm(std::vector<HistoryEvent>& events, std::int64_t& p, const std::string& turn_id,
                     const Json& turn) {
  struct Entry {
    std::int64_t at;
    const Json* value;
    bool tool;
  };
  std::vector<Entry> all;
  for (const Json* r : Entries(turn, "responses")) all.push_back({Int(*r, "at"), r, false});
  for (const Json* t : Entries(turn, "toolCalls")) all.push_back({Int(*t, "at"), t, true});
  if (std::ranges::all_of(all, [](const Entry& e) { return e.at > 0; }))
    std::ranges::stable_sort(all, {}, &Entry::at);
  for (const Entry& e : all) {
    if (e.tool)
      Emit(events, p, turn_id, "tool", SerializeTool(*e.value), e.at);
    else
      Emit(events, p, turn_id, ResponseKind(*e.value, false), Text(*e.value, "content"), e.at);
  }
}

}  // namespace

void to_json(Json& j, const HistoryEvent& e) {
  j = Json::object();
  j["event_type"] = e.event_type;
  j["data"] = e.data;
  j["ts"] = e.ts;
  common::SetIfNotEmpty(j, "turn_id", e.turn_id);
  common::SetIfNotEmpty(j, "source", e.source);
}

std::string SerializeTool(const Json& tool) {
  Json j = {{"id", Text(tool, "id")},       {"tool", Text(tool, "tool")},
            {"title", Text(tool, "title")}, {"status", Text(tool, "status")},
            {"input", Text(tool, "input")}};
  common::SetIfNotEmpty(j, "output", Text(tool, "output"));
  common::SetIfNotEmpty(j, "error", Text(tool, "error"));
  return common::DumpCompact(j);
}

void AppendTurnContentEvents(std::vector<HistoryEvent>& events, std::int64_t turn_ms, bool live,
                             const Json& turn) {
  const std::string turn_id = Text(turn, "id");
  std::int64_t p = turn_ms;
  const std::vector<const Json*> items = Entries(turn, "items");
  auto raw_items = turn.find("items");
  if (raw_items != turn.end() && raw_items->is_array() && !raw_items->empty())
    AppendItems(events, p, turn_id, items);
  else
    AppendOlderForm(events, p, turn_id, turn);
  if (live) return;
  events.push_back({"message_end", "", p < 0 ? 0 : p + 1, turn_id, ""});
}

HistoryPage ConvertHistory(std::string_view reply, std::int64_t now_ms) {
  const Json r = common::ParseJson(reply);
  HistoryPage page;
  if (r.is_null()) return page;
  kFields.RequireObject(r, "reply");
  const std::vector<const Json*> turns = Entries(r, "turns");
  const std::vector<const Json*> notes = Entries(r, "systemNotes");
  auto live_key = r.find("hasLive");
  const bool has_live = live_key != r.end() && live_key->is_boolean() && live_key->get<bool>();
  if (turns.empty() && notes.empty()) return page;

  std::vector<PendingNote> pending;
  for (const Json* n : notes) {
    Json data = {{"content", Text(*n, "content")}, {"id", Text(*n, "id")}, {"kind", Text(*n, "kind")}};
    pending.push_back({TimeOr(Text(*n, "timestamp"), now_ms), common::DumpCompact(data)});
  }
  std::size_t next_note = 0;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const Json& turn = *turns[i];
    const std::string id = Text(turn, "id");
    const std::int64_t t = TimeOr(Text(turn, "timestamp"), now_ms);
    for (; next_note < pending.size() && pending[next_note].ts < t; ++next_note)
      page.events.push_back({"system_note", pending[next_note].data, pending[next_note].ts, id, ""});
    const std::string question = Text(turn, "question");
    if (!question.empty()) page.events.push_back({"user_msg", question, t, id, Text(turn, "source")});
    AppendTurnContentEvents(page.events, t, has_live && i + 1 == turns.size(), turn);
  }
  for (; next_note < pending.size(); ++next_note)
    page.events.push_back({"system_note", pending[next_note].data, pending[next_note].ts, "", ""});
  page.turns = turns.size();
  page.notes = notes.size();
  return page;
}

bool CapEventsBySize(std::vector<HistoryEvent>& events, std::size_t limit) {
  if (events.empty()) return false;
  std::vector<std::size_t> sizes;
  sizes.reserve(events.size());
  std::size_t total = 1;  // "[" and "]", and a comma between two events
  for (const HistoryEvent& e : events) {
    sizes.push_back(common::DumpCompact(Json(e)).size());
    total += sizes.back() + 1;
  }
  if (total <= limit) return false;
  std::size_t first = 0;
  while (first < events.size() && total > limit) {
    const std::string turn = events[first].turn_id;
    for (; first < events.size() && events[first].turn_id == turn; ++first) total -= sizes[first] + 1;
    if (first == events.size()) total = 2;  // "[]"
  }
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(first));
  return true;
}

}  // namespace pagent::bridge
