/*
 * Turns each stored turn into a "user" item for its question, followed by items for its thoughts,
 * answers and tool calls. A turn with an ordered item list is replayed in that order; one without
 * goes through AppendUnorderedElements, which works out an order from the stamps. Nothing is kept
 * between calls: the turns append in sequence to one output vector, and notes are merged in
 * afterwards by Timestamp.
 */
#include "pendrel/acp/stored_items.h"

#include <algorithm>

namespace pendrel::acp {

namespace {

std::int64_t TurnMillis(const ChatTurn& turn) {
  return turn.Timestamp ? common::UnixMillis(turn.Timestamp->time) : 0;
}

// Zero and negative stamps count as unset: Stamp(0, 1700) gives 1700, while Stamp(5, 1700) gives
// 5.
std::int64_t Stamp(std::int64_t at, std::int64_t turn_ms) { return at >= 1 ? at : turn_ms; }

// A stored input: absent when empty, the JSON value when it is valid JSON, else its text.
std::optional<common::Json> StoredInput(const std::string& input) {
  if (input.empty()) return std::nullopt;
  try {
    return common::ParseJson(input);
  } catch (const std::exception&) {
    // Plain text such as "ls -la" fails to parse and becomes a JSON string, whereas "42" parses
    // and stays a number.
    return common::Json(input);
  }
}

ConversationItem ResponseItem(const ChatTurn& turn, const ChatResponse& r, std::int64_t turn_ms) {
  return {.ID = r.ID,
          .Type = r.Type == "text" ? "assistant" : r.Type,
          .Content = r.Content,
          .Done = true,
          .TurnID = turn.ID,
          .Timestamp = Stamp(r.At, turn_ms)};
}

ConversationItem ToolItem(const ChatTurn& turn, const ChatToolCall& c, std::int64_t turn_ms) {
  return {.ID = "tool-" + c.ID,
          .Type = "tool",
          .Done = true,
          .TurnID = turn.ID,
          .Tool = ConvToolInfo{.ID = c.ID,
                               .Tool = c.Tool,
                               .Title = c.Title,
                               .Status = c.Status.empty() ? "completed" : c.Status,
                               .Input = StoredInput(c.Input),
                               .Output = c.Output,
                               .Error = c.Error},
          .Timestamp = Stamp(c.At, turn_ms)};
}

// Older records without ordered items: tool calls, then responses, interleaved by their
// raw stamps when any is set.
void AppendUnorderedElements(const ChatTurn& turn, std::int64_t turn_ms,
                             std::vector<ConversationItem>& out) {
  // Each entry is paired with its raw stamp, not the item's Timestamp, which already has the
  // turn's time filled in for unstamped elements.
  std::vector<std::pair<std::int64_t, ConversationItem>> entries;
  for (const auto& c : turn.ToolCalls) entries.emplace_back(c.At, ToolItem(turn, c, turn_ms));
  for (const auto& r : turn.Responses) entries.emplace_back(r.At, ResponseItem(turn, r, turn_ms));
  // One positive stamp is enough to sort all entries; an unstamped one keeps 0 and moves ahead of
  // the stamped ones.
  bool stamped = std::any_of(entries.begin(), entries.end(), [](auto& e) { return e.first > 0; });
  if (stamped) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](auto& a, auto& b) { return a.first < b.first; });
  }
  for (auto& e : entries) out.push_back(std::move(e.second));
}

void AppendTurnItems(const ChatTurn& turn, std::vector<ConversationItem>& out) {
  const std::int64_t turn_ms = TurnMillis(turn);
  // Marks where this turn starts in the shared vector, so the backward search below can't reach an
  // earlier turn's answer.
  const std::size_t first = out.size();
  out.push_back({.ID = "user-" + turn.ID,
                 .Type = "user",
                 .Content = turn.Question,
                 .Done = true,
                 .TurnID = turn.ID,
                 .Timestamp = turn_ms,
                 .Outcome = turn.Outcome});
  // When ordered items exist, Responses and ToolCalls are not read, so no element appears twice.
  if (!turn.Items.empty()) {
    for (const auto& entry : turn.Items) {
      if ((entry.Type == "text" || entry.Type == "thinking") && entry.Response) {
        out.push_back(ResponseItem(turn, *entry.Response, turn_ms));
      } else if (entry.Type == "tool" && entry.Tool) {
        out.push_back(ToolItem(turn, *entry.Tool, turn_ms));
      }
    }
  } else {
    AppendUnorderedElements(turn, turn_ms, out);
  }
  // Usage and duration describe the whole turn and go on its last answer only; a turn without an
  // "assistant" item shows neither. The index is unsigned, so i stays one above the element it
  // looks at.
  for (std::size_t i = out.size(); i > first; --i) {
    auto& item = out[i - 1];
    if (item.Type != "assistant") continue;
    if (turn.Usage) item.Usage = turn.Usage;
    if (turn.DurationMS > 0) item.DurationMS = turn.DurationMS;
    break;
  }
}

}  // namespace

std::vector<ConversationItem> TurnsToItems(const std::vector<ChatTurn>& turns) {
  std::vector<ConversationItem> out;
  for (const auto& turn : turns) AppendTurnItems(turn, out);
  return out;
}

std::vector<ConversationItem> TurnsAndNotesToItems(const std::vector<ChatTurn>& turns,
                                                   const std::vector<SystemNote>& notes) {
  auto items = TurnsToItems(turns);
  // Without notes the items keep the order of the turns given and are not sorted by time.
  if (notes.empty()) return items;
  std::vector<ConversationItem> all = std::move(items);
  for (const auto& n : notes) {
    all.push_back({.ID = n.ID,
                   .Type = n.Kind,
                   .Content = n.Content,
                   .Done = true,
                   .Timestamp = common::UnixMillis(n.Timestamp.time)});
  }
  // Turn items precede the notes in the list, so a stable sort keeps them first on ties.
  std::stable_sort(all.begin(), all.end(),
                   [](const ConversationItem& a, const ConversationItem& b) {
                     return a.Timestamp < b.Timestamp;
                   });
  return all;
}

}  // namespace pendrel::acp
