#pragma once
// Finding the topic a command means: the filters by name, work directory and state, the
// state labels and order, and the common road of a single-topic command (load address
// and token, connect, list, choose). Everything but FetchAndResolve is pure and runs on
// the caller's thread.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/executor.h"
#include "pendrel-cli/bridge/client.h"
#include "pendrel-cli/bridge/types.h"

namespace pcli::cmd {

using bridge::Topic;

// "● 空闲", "● 运行中", "○ 已停止" (also for ""), "◐ 启动中", else "? " and the state.
std::string StateLabel(const std::string& state);
// idle 0, running 1, starting 2, stopped 3, anything else 4.
int StateSortOrder(const std::string& state);
// Stable sort by StateSortOrder.
void SortByState(std::vector<Topic>& topics);

// Both lower-cased; a whole-text wildcard match, or containment when the pattern holds
// no wildcard character.
bool WildcardMatchText(std::string_view pattern, std::string_view text);
// "\\\\" and then "\\" become "/", then lower case.
std::string NormalizePath(std::string_view path);
// Normalised; a whole-path wildcard match when the pattern holds one, or containment.
bool PathMatch(std::string_view pattern, std::string_view path);
// Trimmed, lower-cased filter against the state aliases ("active", "run", "空闲"...).
bool MatchState(const std::string& state, std::string_view filter);

std::vector<Topic> FilterTopics(const std::vector<Topic>& topics, const std::string& name,
                                const std::string& path);
std::vector<Topic> FilterTopicsByState(const std::vector<Topic>& topics, const std::string& state);

// The one topic meant by the argument and the filters. Several candidates are listed on
// err before the throw. Throws common::Error "未找到匹配的话题" or
// "匹配结果不唯一，请使用完整 ID 指定话题".
Topic ResolveUniqueTopic(const std::vector<Topic>& topics, const std::string& arg,
                         const std::string& name, const std::string& path, std::ostream& err);

// ListTopics decoded; throws "解析话题列表失败: <cause>" or the call's error.
std::vector<Topic> ListTopics(bridge::Client& client);

// A connected client (closed by its destructor) and the task group that runs and joins
// its read thread; the client goes first.
struct Connection {
  std::unique_ptr<common::Executor> exec;
  std::unique_ptr<bridge::Client> client;
};
// A connection and the chosen topic.
struct Resolved : Connection {
  Topic topic;
};
// Loads the configuration from --addr and --token, connects with the handler installed
// (events flow from the first frame), lists and resolves. Throws common::Error.
Resolved FetchAndResolve(const std::string& addr, const std::string& token, const std::string& arg,
                         const std::string& name, const std::string& path, std::ostream& err,
                         bridge::EventHandler handler = {});
// A connected client (--addr, --token), for the commands that choose no single topic.
Connection ConnectClient(const std::string& addr, const std::string& token,
                         bridge::EventHandler handler = {});

}  // namespace pcli::cmd
