#pragma once
// The topic commands (cancel, start, stop, switch-tool, resize, queue, history, list,
// status, mcp) and the printers they use, kept pure so they can be fed recorded replies.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pendrel-cli/bridge/types.h"
#include "pendrel-cli/cmd/command.h"

namespace pcli::cmd {

// The descriptors, in no particular order.
std::vector<Command> TopicCommands();

// Terminal history without the sequences ESC "[" [0-9;]* letter; everything else kept.
std::string StripControlSequences(std::string_view bytes);

// The queue of the topic: the topic line, then the numbered items or "队列为空".
void PrintQueue(std::ostream& out, const bridge::Topic& topic, const bridge::GetQueueResp& q);

// The rows of `list` in print order, with their name cells: each group of children
// (in order of its first child) after its parent "name #1" when the parent is listed,
// children as "  └─ name #n"; then the remaining topics without a parent.
struct ListRow {
  const bridge::Topic* topic;
  std::string name_cell;
};
std::vector<ListRow> GroupTopics(const std::vector<bridge::Topic>& sorted);

// The list table of already filtered and sorted topics, children grouped under their
// parent ("  └─ name #n"); "暂无匹配的话题" when empty.
void PrintTopicList(std::ostream& out, const std::vector<bridge::Topic>& sorted,
                    bool ambiguous_wide);

// status without a topic argument: the filtered topics' detail blocks, or with no filter
// at all the count line and one line per topic.
void PrintStatusOverview(std::ostream& out, const std::vector<bridge::Topic>& topics,
                         const std::string& name, const std::string& path,
                         const std::string& state);

}  // namespace pcli::cmd
