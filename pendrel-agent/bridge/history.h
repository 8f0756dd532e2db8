#pragma once
// Remote history: a topic's stored conversation (the desktop's GetACPHistory reply) turned
// back into the stream of events that remote clients receive live, and cut to fit one
// relay message. Inside a turn the times rise strictly, so a client that sorts by time
// keeps the order; notes go before the first turn that starts after them.
//
//   HistoryPage page = ConvertHistory(reply_text, UnixMs());   // throws on a bad reply
//   bool cut = CapEventsBySize(page.events, kHistoryByteLimit);
//
// Pure functions, no state: callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace pagent::bridge {

// The relay's message size, less room for the envelope and the seal.
inline constexpr std::size_t kHistoryByteLimit = 3'500'000;

// One event of "acp_history_response"; turn_id and source are left out when empty.
struct HistoryEvent {
  std::string event_type;  // system_note, user_msg, delta, thinking, tool, message_end
  std::string data;
  std::int64_t ts = 0;     // Unix milliseconds
  std::string turn_id;
  std::string source;      // on user_msg: where the question came from
  bool operator==(const HistoryEvent&) const = default;
};
void to_json(common::Json& j, const HistoryEvent& e);

struct HistoryPage {
  std::vector<HistoryEvent> events;
  std::size_t turns = 0;  // turns in the reply
  std::size_t notes = 0;  // system notes in the reply
};

// The events of a GetACPHistory result text. now_ms stands in for unreadable times.
// Throws common::Error when the text is not such a result (a key of the wrong type).
HistoryPage ConvertHistory(std::string_view reply, std::int64_t now_ms);

// Appends one stored turn's content after its question, starting from its time turn_ms;
// a live turn (still running) gets no "message_end". turn is the stored turn object.
void AppendTurnContentEvents(std::vector<HistoryEvent>& events, std::int64_t turn_ms, bool live,
                             const common::Json& turn);

// A tool call as the compact JSON text clients expect; output and error only when set.
std::string SerializeTool(const common::Json& tool);

// Drops whole oldest turns (with the notes filed under them) until the JSON array of the
// events encodes to at most limit bytes. Each event is encoded once. True when any was
// dropped; the list may end empty.
bool CapEventsBySize(std::vector<HistoryEvent>& events, std::size_t limit);

}  // namespace pagent::bridge
