#pragma once
// Stored turns (and system notes) rebuilt as conversation items, for history views and
// item look-ups beyond the live list. Pure functions; any thread.

#include <vector>

#include "pendrel/acp/chatstore.h"
#include "pendrel/acp/conversation.h"

namespace pendrel::acp {

// Items of the turns in the order given (callers pass them oldest first); all done.
std::vector<ConversationItem> TurnsToItems(const std::vector<ChatTurn>& turns);
// The items of the turns and the notes, ordered by time; on equal times turn items come
// first and keep their order.
std::vector<ConversationItem> TurnsAndNotesToItems(const std::vector<ChatTurn>& turns,
                                                   const std::vector<SystemNote>& notes);

}  // namespace pendrel::acp
