#pragma once
// One connection of a topic to a coding agent over the Agent Client Protocol: JSON-RPC
// 2.0, one JSON object per line on the agent's standard input and output. The agent is
// a child process the client starts (Start) or a remote agent whose streams the hub
// hands in (AttachStdio). The manager creates every client; a client is never
// restarted once stopped.
//
// Threads: one reader per stream and one task per prompt or authentication, each on a
// thread of the executor given (which outlives the client) and holding a shared_ptr to
// it. Events of one client reach the event callback one at a time, in emission order
// (the reader waits while the hub handles an event); calling an event-emitting operation
// of the same client from inside that callback deadlocks. Errors are common::Error
// exceptions with the user's text.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/background_writer.h"
#include "common/confined.h"
#include "common/executor.h"
#include "common/json.h"
#include "common/log.h"
#include "common/timefmt.h"
#include "pendrel/acp/event_kind.h"
#include "pendrel/acp/orvane_widget.h"
#include "pendrel/acp/streams.h"
#include "pendrel/platform/process.h"

namespace pendrel::acp {

// The data of one event: its text and, for a "tool" event, the decoded update that the
// text encodes, so that a receiver applying it need not decode the text again. Both are
// valid only during the callback. It reads as its text, so a callback taking the data as
// a const std::string& works unchanged.
class EventData {
 public:
  EventData(const std::string& text, const common::Json* value = nullptr)  // NOLINT: reads as text
      : text_(text), value_(value) {}
  operator const std::string&() const { return text_; }  // NOLINT: reads as text
  const std::string& Text() const { return text_; }
  // The decoded form of Text(); null when the client had none at hand.
  const common::Json* Value() const { return value_; }

 private:
  const std::string& text_;
  const common::Json* value_;
};

// Event callback: topic id, event type (an EventKind's name, event_kind.h), data.
using EventFn = std::function<void(const std::string&, const std::string&, const EventData&)>;
// Permission callback: topic id, the request's raw id text, raw params.
using PermissionFn =
    std::function<void(const std::string&, const std::string&, const std::string&)>;
using DisconnectFn = std::function<void(const std::string&)>;
// Ends the remote side of an attached agent; its failure is ignored.
using StopFn = std::function<void()>;

struct ProcessInfo {
  std::string TopicID, WorkDir, ToolName;
  common::TimePoint StartedAt{};
};

// Request time-outs.
inline constexpr std::chrono::seconds kInitializeTimeout{30};
inline constexpr std::chrono::seconds kSessionTimeout{30};
inline constexpr std::chrono::seconds kAuthenticateTimeout{300};
inline constexpr std::chrono::seconds kSetterTimeout{10};
inline constexpr std::chrono::seconds kStopWait{3};
// The longest line read from an agent's output; a longer one is dropped (and logged), so
// an agent that never ends its line cannot grow the program without bound.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // An empty data_dir becomes the work directory's private folder.
  static std::shared_ptr<Client> NewClient(common::Executor& exec, std::string topic_id,
                                           std::string work_dir, std::string tool_name,
                                           std::string data_dir, EventFn on_event,
                                           PermissionFn on_permission, DisconnectFn on_disconnect);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Set by the creator before Start/AttachStdio.
  void SetSubTopic(std::string parent_session_id);
  void SetRemote(std::string remote_os, std::string remote_cwd);

  // Both return after initialize and session set-up (or while waiting for the user's
  // authentication choice); throw on failure, the client then stopped.
  void Start(const std::string& command, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env_overrides,
             const std::string& existing_session_id);
  void AttachStdio(std::unique_ptr<ByteWriter> in, std::unique_ptr<ByteReader> out,
                   std::unique_ptr<ByteReader> err, StopFn stop,
                   const std::string& existing_session_id);
  // Idempotent, any thread; returns after at most about kStopWait plus the kill.
  void Stop();

  bool IsActive() const;
  bool IsPromptBusy() const { return prompt_busy_.load(); }
  std::string GetSessionID() const;
  ProcessInfo Info() const;

  // Session, authentication and configuration (client_session.cpp).
  void RespondAuth(const std::string& method_id);
  bool EnsureModelOptions(const std::vector<std::map<std::string, std::string>>& models,
                          const std::string& current_model_id);
  std::string SetModel(const std::string& model_id, const std::string& provider_id);
  std::string SetMode(const std::string& mode_id);
  std::string SetConfigOption(const std::string& option_id, const std::string& value);
  void EmitSessionInfo();
  void Cancel();

  // Agent requests (client_handlers.cpp).
  // An empty option id answers "cancelled", any other selects that option. A refusal (an
  // option of a "reject_" kind) or a dismissal (no option) is first announced as the event
  // "tool_refused" ({"toolCallId"}) when the request named its tool call.
  void RespondPermission(const std::string& request_id, const std::string& option_id);
  // Answers a held request with the first offered option whose kind starts with "allow_"
  // (granted) or "reject_" (refused); "cancelled" when the request offered none of that kind.
  void RespondPermissionChoice(const std::string& request_id, bool granted);

  // Prompt turn (client_prompt.cpp): returns at once, one prompt at a time.
  void SendPromptAsync(const std::string& text, const std::string& model_id);

  // ---- Below: the protocol's moving parts, public for the tests of this package. ----

  // Raw result (an agent error object reduced to code and message); throws on a write
  // failure, "timeout waiting for %s" or "session stopped while waiting for %s".
  // timeout <= 0 waits without limit.
  std::string call(const std::string& method, const common::Json& params,
                   std::chrono::milliseconds timeout);
  void sendNotification(const std::string& method, const common::Json& params);
  // id is the request's own id value (number or string), echoed unchanged. Exactly one
  // of result and error (an object with code and message) is given.
  void sendResponse(const common::Json& id, const common::Json* result, const common::Json* error);
  void writeStdin(const std::string& line);
  // Formats straight into the line being written: no text of its own per line.
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    std::lock_guard lock(log_mu_);
    if (!log_out_) return;
    startLogLineLocked();
    fmt::format_to(std::back_inserter(log_line_), format, std::forward<Args>(args)...);
    endLogLineLocked();
  }
  void LogLine(const std::string& text);
  void startLogLineLocked();  // log_mu_ held: log_line_ holds the time stamp
  void endLogLineLocked();    // log_mu_ held: log_line_ goes to the file
  // The event under the kind's name; a client makes no event of an unknown kind. value,
  // when given, is what data encodes.
  void emit(EventKind kind, const std::string& data, const common::Json* value = nullptr);

  bool initialize();  // true when the agent offered authentication methods
  void setupSession(const std::string& existing_session_id);
  std::string acpCwd() const;
  void applyConfigOptions(const std::string& raw);
  void applyEmbeddedConfigOptions(const std::string& raw_session_result);

  // params: the message's decoded params, absent when it had none; raw_params: their bytes
  // in the line, when known (empty: encoded from params where needed).
  void handleNotification(const std::string& method, const std::optional<common::Json>& params,
                          std::string_view raw_params = {});
  void handleServerRequest(const common::Json& id, const std::string& method,
                           const std::optional<common::Json>& params);
  void handleOrvaneWidgetNotification(const std::string& raw_params);
  // Reads the widget capability from the initialize result's capabilities._meta.
  void resetOrvaneWidget(const common::Json& meta);

  std::string sendPrompt(const std::string& text, const std::string& model_id);
  void runPrompt(const std::string& text, const std::string& model_id);

  std::string ShortID() const { return topic_id_.substr(0, 8); }

 private:
  Client() = default;
  friend struct ClientInternals;  // the transport's free helpers (client.cpp)

  void setupLogFile();
  void startReaders(bool with_stderr);
  void readResponses();
  void readStderr();
  void handleLine(std::string_view raw);
  void deliverResponse(std::int64_t id, std::string value);
  // Called by the stdout reader after onDisconnect returned: wakes every waiting call.
  void markDone();
  void dropPending(std::int64_t id);
  // False once a line was too long: the rest of the stream is drained, not forwarded.
  bool handleStderrLine(std::string_view line);
  void closeLog();
  void afterStreamsOpen(const std::string& existing_session_id, bool log_auth_line);

  // Fixed at creation.
  common::Executor* exec_ = nullptr;  // never null once created
  std::string topic_id_, work_dir_, tool_name_, data_dir_;
  std::string remote_os_, remote_cwd_;  // remote agents only
  bool is_sub_topic_ = false;
  std::string parent_session_id_;
  EventFn on_event_;  // wrapped: passes event_mu_
  PermissionFn on_permission_;
  DisconnectFn on_disconnect_;
  std::mutex event_mu_;

  // Set by Start/AttachStdio before the readers start (under mu_); afterwards only Stop
  // (once) and the readers use them.
  std::optional<platform::Process> cmd_;  // local agents only
  std::unique_ptr<ByteWriter> stdin_;     // writes guarded by stdin_mu_
  std::unique_ptr<ByteReader> stdout_, stderr_;
  StopFn stop_func_;
  common::TimePoint started_at_{};  // guarded by mu_

  std::atomic<std::int64_t> req_id_{0};
  std::mutex pending_mu_;  // guards pending_
  struct Pending;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  bool reader_ended_ = false;  // guarded by pending_mu_

  mutable std::mutex state_mu_;  // guards the session fields below
  std::string session_id_;
  std::string session_info_, commands_info_, config_session_info_;

  mutable std::mutex mu_;  // guards closed_ and started_at_
  bool closed_ = false;
  std::mutex stdin_mu_;
  std::mutex send_mu_;  // one prompt at a time

  std::mutex done_mu_;  // guards done_
  std::condition_variable done_cv_;
  bool done_ = false;  // the stdout reader has ended

  // The stdout reader's lines wait in the log's buffer until it has handled one read of
  // output, and are then written by the log's own thread: the reader never waits on the
  // disk. Other threads' lines, and the lines before a reply is delivered, are in the
  // file before the call writing them returns.
  void setLogBatching(bool on);
  void flushLog();     // the reader's batch goes to the writer thread
  void syncLog();      // everything logged so far is in the file
  std::mutex log_mu_;  // guards log_out_, log_batch_thread_, log_stamp_, log_line_
  std::unique_ptr<common::BackgroundWriter> log_out_;
  std::thread::id log_batch_thread_;  // the reader while it batches its lines
  common::LogStamp log_stamp_;
  std::string log_line_;  // the line being written, its storage kept

  // A permission request waiting for its answer: the request's id value and the options
  // it offered, so that a grant or refusal can pick one by kind.
  struct HeldPermission {
    common::Json id;
    common::Json options;      // the request's "options" array; empty when none was sent
    std::string tool_call_id;  // the request's toolCall.toolCallId; empty when absent
  };
  std::mutex perm_mu_;                              // guards perm_ids_
  std::map<std::string, HeldPermission> perm_ids_;  // "perm:" + raw id text -> request
  // Removes and returns the held request; one never held (or answered already) gets the
  // caller's text as its id value and no options.
  HeldPermission takePermission(const std::string& request_id);
  void answerPermission(const std::string& request_id, const common::Json& id,
                        const std::string& option_id);
  // The user's answer to a held request: the refusal event when due, then the answer.
  void answerHeldPermission(const std::string& request_id, const HeldPermission& held,
                            const std::string& option_id);

  std::atomic<bool> current_turn_has_text_{false}, prompt_busy_{false};
  std::atomic<bool> is_restoring_{false};

  std::shared_mutex config_mu_;  // guards has_model_options_
  bool has_model_options_ = false;

  mutable std::shared_mutex widget_mu_;  // guards the widget fields
  std::optional<OrvaneWidgetCapability> orvane_widget_capability_;
  std::string orvane_widget_state_;

  std::mutex auth_mu_;  // guards the authentication fields
  bool needs_auth_ = false;
  std::string exist_session_id_, auth_methods_json_;
  std::atomic<bool> can_fork_{false};

  // ---- session block: private helpers of client_session/handlers/prompt (owner S) ----
  struct AgentError {
    std::int64_t code = 0;
    std::string message;
  };
  // The agent's error object in a raw reply: a non-zero integer "code" at the top level.
  static std::optional<AgentError> agentErrorOf(const std::string& raw);
  // Lenient decoding of an agent's raw JSON (null when it does not decode) and the compact
  // encoding that keeps texts as sent.
  static common::Json parseRaw(const std::string& raw);
  static std::string encodeRaw(const common::Json& value);
  // One session/load or session/fork attempt: the reply, or the failure text.
  std::optional<std::string> trySessionCall(const std::string& method, const common::Json& params,
                                            std::string& why);
  void adoptSession(const std::string& session_id, const std::string& raw);
  void runAuth(const std::string& method_id, const std::string& existing_session_id);
  // set_config_option first, the older method when the agent does not know it.
  std::string setWithFallback(const std::string& config_id, const std::string& value,
                              const std::string& fallback_method, common::Json fallback_params);
  void handleSessionUpdate(const common::Json& update, std::string_view raw_update);
  // Parts of handleSessionUpdate, for updates that are objects.
  void handlePlanUpdate(const common::Json& update);
  void handleModeUpdate(const common::Json& update);
  void handleSessionInfoUpdate(const common::Json& update);
  // Reads and writes only inside the work directory and never in the program's data
  // directory; anything else is refused with an error naming the path, and logged.
  void handleFileRequest(const common::Json& id, const std::string& method,
                         const common::Json& params);
  common::Confinement fileConfinement() const;
  void failFileRequest(const common::Json& id, const std::string& op, const std::string& path,
                       const std::string& message);
  bool isRemoteAgent() const;
  // Answers without letting a gone agent end the reader's turn.
  void respondQuietly(const common::Json& id, const common::Json* result,
                      const common::Json* error);
  void finishTurn(const std::string& result);
  // ---- end of session block ----
};

// Content and text helpers of the handlers.
std::string extractRawTextFromContent(const std::string& raw_content);
std::string extractTextFromContent(const std::string& raw_content);
std::string filterACPCommandTags(const std::string& text);
// A line from the agent as the JSON text to decode (progress prefixes dropped).
std::string normalizeJSONRPCLine(const std::string& line);
// normalizeJSONRPCLine and the decoding of its result in one pass: the text it chooses
// (a view into line, empty for a blank line) with its value, or without one and with the
// text's parse error. line must be valid UTF-8.
struct ParsedLine {
  std::string_view text;
  std::optional<common::Json> value;
  std::string error;
};
ParsedLine parseJSONRPCLine(std::string_view line);
// Valid UTF-8 unchanged, else GB18030, else invalid sequences as U+FFFD.
std::string toUTF8(const std::string& bytes);
// text when it fits in max_bytes, else its longest whole-character prefix within them
// followed by "...": the excerpts of acp.log.
std::string cutLogExcerpt(std::string_view text, std::size_t max_bytes);
// Renames an existing acp.log to "acp.YYYYMMDD-HHMMSS.log" (local time; replaces a copy
// of the same second), then deletes the oldest copies until keep remain. Errors ignored.
void rotateACPLog(const std::string& dir, const std::string& log_path, std::size_t keep);
// base ("NAME=value" entries) without the entries whose name equals an override's name
// ignoring ASCII case (entries without "=" stay), then every override as "NAME=value".
std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::map<std::string, std::string>& overrides);
// True when a prompt result says the agent's session is gone.
bool isSessionInvalidError(const std::string& text);
// The prompt's content blocks, with image markers as image blocks when enabled.
common::Json buildPromptContent(const std::string& text);
// Image injection switch, read once from PENDREL_ACP_IMG_INJECT.
bool ImageInjectionEnabled();

}  // namespace pendrel::acp
