#pragma once
// JSON-stream mode of a topic: each message starts the tool once as a plain process with
// its jsonModeArgs ("-r <id>" added to resume), the message on its standard input, and
// renders the newline-delimited "stream-json" events on its standard output as coloured
// terminal text. A failed resume ("result" with is_error on a resumed conversation) drops
// the id and runs the message once more without it.
//
//   auto run = std::make_shared<JSONSession>(topic, work_dir, tool, env_vars);
//   run->Answer("hello", callbacks);   // blocks until the tool has answered
//   run->Stop();                        // kills the running process group, closes for good
//
// Threads: Answer blocks its caller (the manager runs it as a task); messages of one run
// are answered one after another. Stop, IsActive, GetSessionID and GetHistory may be
// called from any thread meanwhile. Callbacks run with no lock of the run held.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "pendrel/session/state.h"
#include "pendrel/settings/settings.h"

namespace pendrel::session {

// The rendered output kept in memory per run.
inline constexpr std::size_t kJSONHistoryBytes = 2097152;

struct JSONLineRender {
  std::string text;
  bool done = false;  // the line was a "result" record
  std::string session_id;
  bool streamed = false;  // text arrives as deltas in this process
  bool is_error = false;
};

// Renders one stream record; `streamed` is what the previous line returned (false at the
// start of each process).
JSONLineRender RenderJSONLine(std::string_view line, bool streamed);

struct JSONCallbacks {
  std::function<void(const std::string& text)> output;
  std::function<void(SessionState state, const std::string& status)> state;
  std::function<void(const std::string& id)> session_id;
};

class JSONSession {
 public:
  JSONSession(std::string topic_id, std::string work_dir, settings::CLITool tool,
              std::map<std::string, std::string> env_vars);
  JSONSession(const JSONSession&) = delete;
  JSONSession& operator=(const JSONSession&) = delete;

  void Answer(const std::string& text, const JSONCallbacks& cb);
  void Stop();
  bool IsActive() const;
  std::string GetSessionID() const;
  std::string GetHistory() const;
  const std::string& TopicID() const { return topic_id_; }

 private:
  // One process for the message; true when it asks to be run again without the id.
  bool DoSend(const std::string& text, const JSONCallbacks& cb, bool retry_allowed);
  void AppendHistory(const std::string& text);

  const std::string topic_id_;
  const std::string work_dir_;
  const settings::CLITool tool_;
  const std::map<std::string, std::string> env_vars_;

  std::mutex send_mu_;  // held through Answer: one message at a time
  mutable std::mutex mu_;
  std::string session_id_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
  pid_t active_pid_ = 0;    // guarded by mu_; the process group of the message being answered
  mutable std::mutex hist_mu_;
  std::string hist_;  // guarded by hist_mu_; at most kJSONHistoryBytes, from a character start
};

}  // namespace pendrel::session
