// Merging stored copies of turns: one record per non-empty id, ordered by start time.

#include <algorithm>
#include <unordered_map>

#include "pendrel/acp/chatstore.h"

namespace pendrel::acp {
namespace {

// Zero time (nullopt) before every real time; real times by instant, whatever their offset.
bool StartsBefore(const TurnTime& a, const TurnTime& b) {
  if (!a) return b.has_value();
  return b && a->time < b->time;
}

}  // namespace

std::vector<ChatTurn> normalizeTurnsAscending(const std::vector<ChatTurn>& turns) {
  std::vector<ChatTurn> out;
  out.reserve(turns.size());
  std::unordered_map<std::string, std::size_t> position;
  for (const ChatTurn& turn : turns) {
    if (turn.ID.empty()) {
      out.push_back(turn);
      continue;
    }
    const auto [it, inserted] = position.try_emplace(turn.ID, out.size());
    if (inserted) {
      out.push_back(turn);
      continue;
    }
    // The later copy's content wins; the earlier start time stays, a real one over none.
    ChatTurn& kept = out[it->second];
    const TurnTime earlier = kept.Timestamp;
    const bool keep_time = earlier && (!turn.Timestamp || earlier->time < turn.Timestamp->time);
    kept = turn;
    if (keep_time) kept.Timestamp = earlier;
  }
  std::stable_sort(out.begin(), out.end(), [](const ChatTurn& a, const ChatTurn& b) {
    return StartsBefore(a.Timestamp, b.Timestamp);
  });
  return out;
}

}  // namespace pendrel::acp
