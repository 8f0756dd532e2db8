#pragma once
// The conversation commands: send (put a message and follow the answer live),
// chat-history (stored turns page by page) and detail (the turn in progress and the
// last completed one), with their printers and the watch state of a send.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pendrel-cli/bridge/types.h"
#include "pendrel-cli/cmd/command.h"

namespace pcli::cmd {

std::vector<Command> ChatCommands();

// Which content kinds chat-history prints.
struct ContentTypes {
  bool user = false;
  bool assistant = false;
  bool thinking = false;
  bool tool = false;
  bool operator==(const ContentTypes&) const = default;
};
// "" is user, assistant and thinking; else the comma-separated exact names.
ContentTypes ParseTypesFilter(std::string_view text);

// Decodes a GetACPHistory result and prints it. Throws "解析聊天历史失败: <cause>".
void PrintChatHistory(std::ostream& out, const bridge::Topic& topic, std::string_view raw,
                      const ContentTypes& types);

void PrintTopicDetailResp(std::ostream& out, const bridge::TopicDetailResp& d);

// What a send follows: the chosen topic's answer text, tool lines and terminal output,
// printed from the bridge's read thread, and the end of the send's own turn. A turn id
// whose "prompt_done" came before the SendInput reply is remembered, so a fast turn still
// ends the wait; a reply without a turn id ends on the first "prompt_done"; a terminal
// topic ("cli") never ends by itself.
class SendWatch {
 public:
  enum class Outcome { kTurnEnded, kConnectionLost };

  explicit SendWatch(std::ostream& out) : out_(out) {}
  SendWatch(const SendWatch&) = delete;
  SendWatch& operator=(const SendWatch&) = delete;

  // Main thread, once, before the SendInput call: events of topic_id count from now.
  void Activate(const std::string& topic_id);
  // Read thread: every event and pseudo event, in arrival order.
  void OnEvent(const bridge::Event& e);
  // Main thread: the decoded SendInput reply (empty when undecodable).
  void OnReply(const bridge::SendInputResp& reply);
  // Blocks until the own turn ended or the connection was lost.
  Outcome Wait();
  // The outcome when there is one yet, without waiting.
  std::optional<Outcome> Peek();
  // Stops printing; with line_break, writes the closing line break.
  void Finish(bool line_break);

 private:
  void OnAcpEvent(const bridge::Event& e);
  void OnPromptDone(const std::string& turn_id);
  void Write(std::string_view bytes);

  std::ostream& out_;
  std::string topic_id_;  // written before active_ is set, read only after
  std::atomic<bool> active_{false};

  std::mutex out_mu_;
  bool printing_ = true;  // guarded by out_mu_

  std::mutex mu_;
  std::condition_variable cv_;
  bool replied_ = false;               // guarded by mu_
  bool terminal_ = false;              // guarded by mu_: dispatch "cli"
  std::string own_turn_;               // guarded by mu_
  std::set<std::string> ended_turns_;  // guarded by mu_: before the reply
  bool any_done_ = false;              // guarded by mu_
  bool ended_ = false;                 // guarded by mu_
  bool lost_ = false;                  // guarded by mu_
};

}  // namespace pcli::cmd
