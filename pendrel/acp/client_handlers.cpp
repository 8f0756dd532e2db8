// What the agent sends on its own: session updates become client events, file requests
// are served at once, permission requests wait for the user.

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "common/confined.h"
#include "common/error.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "pendrel/acp/client.h"
#include "pendrel/acp/wire.h"

namespace pendrel::acp {

namespace {

using common::Json;

// In JSON-RPC 2.0 the codes from -32099 to -32000 are left to the server, and -32601 is the
// standard "method not found". failFileRequest sends the first for every failed file request;
// handleServerRequest sends the second for a method it does not know.
constexpr std::int64_t kServerError = -32000;
constexpr std::int64_t kMethodNotFound = -32601;
// Limits only the excerpt in the log; the usage event still carries the whole update.
constexpr std::size_t kUsageLogBytes = 200;
// A session id as logged: the agent's own text, cut.
constexpr std::size_t kReceivedSessionIdBytes = 100;
// The agent that replays history on session/load marks the replay's end under this key.
constexpr std::string_view kHistoryReplayKey = "codebuddy.ai/historyReplay";
// Thrown inside handleFileRequest, so a remote agent's request ends like any other failed one: an
// event with the error, then an error reply.
constexpr std::string_view kRemoteFileRefusal = "远程 agent 不支持本地文件请求";
constexpr mode_t kWrittenFileMode = 0644;
// Permission option kinds of the protocol: allow_once, allow_always, reject_once, ...
constexpr std::string_view kAllowKindPrefix = "allow_";
// Shared by IsRefusal and RespondPermissionChoice, so an option picked as a refusal is also
// announced as one. The underscore is part of the match: a kind of plain "reject" does not count.
constexpr std::string_view kRejectKindPrefix = "reject_";

// Replayed conversation updates after a session/load; everything else still passes.
bool IsReplayed(UpdateKind kind) {
  return IsToolUpdate(kind) || kind == UpdateKind::kAgentMessageChunk ||
         kind == UpdateKind::kAgentThoughtChunk || kind == UpdateKind::kAgentMessageEnd ||
         kind == UpdateKind::kUserMessageChunk;
}

// A value that is not an object reads as having no members, so callers may pass whatever the agent
// sent. They treat a missing text and an empty one alike.
std::string Member(const Json& j, const char* key) {
  return j.is_object() ? common::GetString(j, key) : std::string();
}

std::string TextOfBlock(const Json& block) {
  // The type is compared as a JSON value, so a type that is a number or missing is simply unequal
  // to "text" instead of throwing.
  return block.is_object() && block.value("type", Json()) == "text" ? Member(block, "text")
                                                                    : std::string();
}

// Accepts one block or a list of them and keeps the spacing untouched, because streamed chunks are
// pieces of one text. The list [text "a ", image, text "b"] gives "a b"; content without text
// blocks gives an empty string.
std::string RawText(const Json& content) {
  if (content.is_object()) return TextOfBlock(content);
  std::string out;
  if (content.is_array()) {
    for (const Json& block : content) out += TextOfBlock(block);
  }
  return out;
}

// Looser than RawText about the block's type, which is not checked, but it filters command lines
// and trims the result. That suits whole messages, not pieces of a stream.
std::string AnyText(const Json& content) {
  if (content.is_object() && !Member(content, "text").empty()) {
    return filterACPCommandTags(Member(content, "text"));
  }
  if (!content.is_array()) return {};
  std::string out;
  // Blocks are joined without a separator and filtered afterwards, so a command line split over
  // two blocks is still seen as one line.
  for (const Json& block : content) out += Member(block, "text");
  return filterACPCommandTags(out);
}

// Null stands for both empty and undecodable text. The readers above turn null into an empty
// string, so bad content never raises an error.
Json ParseLenient(const std::string& raw) {
  if (raw.empty()) return Json();
  try {
    return common::ParseJson(raw);
  } catch (const std::exception&) {
    return Json();
  }
}

// The first bytes of a text, never ending inside a character.
std::string Head(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::string_view head(text.data(), max_bytes);
  return std::string(head.substr(0, common::CompletePrefixLength(head)));
}

// Lines [line, line + limit) of a text (line counts from 1; 0 means no bound).
std::string SliceLines(const std::string& text, std::int64_t line, std::int64_t limit) {
  // IntMember gives 0 for an absent "line" or "limit", so a request without them gets the whole
  // text here.
  if (line <= 1 && limit <= 0) return text;
  std::size_t begin = 0;
  for (std::int64_t n = 1; n < line && begin != std::string::npos; ++n) {
    begin = text.find('\n', begin);
    if (begin != std::string::npos) ++begin;
  }
  // A start beyond the last line gives an empty text rather than an error.
  if (begin == std::string::npos || begin > text.size()) return {};
  if (limit <= 0) return text.substr(begin);
  std::size_t end = begin;
  for (std::int64_t n = 0; n < limit && end != std::string::npos; ++n) {
    end = text.find('\n', end);
    if (end != std::string::npos) ++end;
  }
  // end is npos when fewer than limit newlines were left; the slice then runs to the end of the
  // text.
  return end == std::string::npos ? text.substr(begin) : text.substr(begin, end - begin);
}

// True when answering with option_id keeps the tool from running: no option (the
// "cancelled" outcome) or an offered option of a "reject_" kind.
bool IsRefusal(const Json& options, const std::string& option_id) {
  if (option_id.empty()) return true;
  // An id that was not among the offered options is not taken as a refusal, so no event announces
  // it as one.
  auto chosen = std::ranges::find_if(
      options, [&](const Json& o) { return Member(o, "optionId") == option_id; });
  return chosen != options.end() && Member(*chosen, "kind").starts_with(kRejectKindPrefix);
}

// What the agent is told of a refused file request, naming its path as it sent it.
std::string RefusalText(bool read, const std::string& path, const common::PathRefused& e,
                        const std::string& work_dir) {
  const char* action = read ? "读取" : "写入";
  // The excluded case has its own wording without the work directory, since a path may lie inside
  // that directory and still be refused.
  if (e.Place() == common::PathPlace::kExcluded) {
    return fmt::format("{}文件 {} 被拒绝: 实际路径 {} 位于 Pendrel 数据目录内", action, path,
                       e.RealPath().string());
  }
  return fmt::format("{}文件 {} 被拒绝: 实际路径 {} 不在工作目录 {} 内", action, path,
                     e.RealPath().string(), work_dir);
}

// Text such as "5" and a float such as 5.0 count as absent and give 0. contains must come first,
// because operator[] on a const object requires the key to exist.
std::int64_t IntMember(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_number_integer() ? j[key].get<std::int64_t>()
                                                                        : 0;
}

}  // namespace

// Reads content the way handleSessionUpdate reads an agent's message and thought chunks, but
// starting from JSON text.
std::string extractRawTextFromContent(const std::string& raw_content) {
  return RawText(ParseLenient(raw_content));
}

// The counterpart for user messages: same reading as a user message chunk, with command lines
// removed.
std::string extractTextFromContent(const std::string& raw_content) {
  return AnyText(ParseLenient(raw_content));
}

// Removes whole lines of command output, then shrinks the gaps they leave.
// "Hi\n<command-name>x</command-name>\n\n\n\nBye" keeps "Hi", three empty lines and "Bye", and
// ends as "Hi\n\nBye".
std::string filterACPCommandTags(const std::string& text) {
  if (text.empty()) return text;
  std::string kept;
  std::size_t pos = 0;
  bool first = true;
  // pos may equal the size: a text ending in a newline has one last, empty line there. After the
  // final line pos is size + 1, which ends the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    std::string_view trimmed = common::TrimSpace(line);
    // The tag markers count anywhere in the line, the three phrases only at its start once blanks
    // are trimmed.
    bool drop = line.find("<command-") != std::string_view::npos ||
                line.find("<local-command-") != std::string_view::npos ||
                trimmed.starts_with("Model set to") || trimmed.starts_with("Ready to assist") ||
                trimmed.starts_with("tokens:");
    if (!drop) {
      // A flag rather than a test for kept being empty: the first kept line may itself be empty
      // and still needs a newline after it.
      if (!first) kept += '\n';
      kept += line;
      first = false;
    }
    pos = end + 1;
  }
  // Each pass removes one newline from a run of three or more, until at most one blank line
  // separates two texts.
  for (std::size_t at; (at = kept.find("\n\n\n")) != std::string::npos;) kept.erase(at, 1);
  return std::string(common::TrimSpace(kept));
}

namespace {

// The params as the handlers have always read them: compact text, empty when absent.
std::string RawParams(const std::optional<Json>& params) {
  return params ? EncodeWire(*params) : std::string();
}

// Returns a reference into j, or to a null that lives as long as the program, so calls can be
// nested without copies or checks. The result must not outlive j; do not pass a temporary.
const Json& MemberRef(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  const auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

}  // namespace

void Client::handleNotification(const std::string& method, const std::optional<Json>& given,
                                std::string_view raw_params) {
  if (method == OrvaneWidgetMethod()) {
    handleOrvaneWidgetNotification(RawParams(given));
    return;
  }
  static const Json kNone;
  const Json& params = given ? *given : kNone;
  // The method is matched by substring, so a prefix or suffix around these spellings is accepted.
  // A URL under "authUrl" wins over one under "url"; with neither, no event is sent.
  if (method.find("authUrl") != std::string::npos || method.find("auth_url") != std::string::npos ||
      method.find("auth/url") != std::string::npos) {
    std::string url = Member(params, "authUrl");
    if (url.empty()) url = Member(params, "url");
    if (!url.empty()) {
      logf("[acp:{}] auth URL from notification: {} (ACP tool handles browser)", ShortID(), url);
      emit(EventKind::kAuthUrl, url);
    }
    return;
  }
  if (method == "session/update") {
    // An update of another session (an older one, after the session was made anew) has
    // no place in this topic's turn. One without an id, or before the id is known, counts.
    // Compared where the texts lie: copies of both per update would cost more than the test.
    const Json& named = MemberRef(params, "sessionId");
    // get_ref throws when the value has another type, so the string test must come first. An id
    // that is not a string counts as no id.
    const std::string* update_id =
        named.is_string() ? &named.get_ref<const std::string&>() : nullptr;
    bool other = false;
    if (update_id != nullptr && !update_id->empty()) {
      // The lock covers only the comparison and ends before the logging below reads the session id
      // again.
      std::lock_guard lock(state_mu_);
      other = !session_id_.empty() && *update_id != session_id_;
    }
    if (other) {
      const std::string& update_session = *update_id;
      const std::string current = GetSessionID();
      logf("[acp:{}] session/update of another session {} ignored (current {})", ShortID(),
           cutLogExcerpt(update_session, kReceivedSessionIdBytes), current);
      return;
    }
    // The update's own bytes are its raw text; encoding the decoded value again would cost
    // more than the rest of its handling.
    std::string_view raw_update;
    // raw_update stays empty when the params' bytes are unknown or "update" is not found in them;
    // handleSessionUpdate then encodes the decoded value.
    if (!raw_params.empty()) {
      if (auto raw = RawMember(raw_params, "update")) raw_update = *raw;
    }
    handleSessionUpdate(MemberRef(params, "update"), raw_update);
    return;
  }
  logf("[acp:{}] non-update notification: {}", ShortID(), method);
}

// Works in two stages. Text chunks are handled first and return without ever building the raw
// text; the other kinds share one raw text built between the switches.
void Client::handleSessionUpdate(const Json& update, std::string_view raw_update) {
  // The text as sent: an unknown kind is logged under it and reaches the hub in raw.
  const std::string kind_text = Member(update, "sessionUpdate");
  logf("[acp:{}] session/update type={}", ShortID(), kind_text);
  const UpdateKind kind = UpdateKindFromName(kind_text);
  // Tested ahead of both switches, so a replayed item neither marks the current turn as having
  // text nor reports a prompt as done.
  if (is_restoring_ && IsReplayed(kind)) return;
  const Json& content = MemberRef(update, "content");

  switch (kind) {
    case UpdateKind::kAgentMessageChunk:
    case UpdateKind::kAgentThoughtChunk: {
      const bool answer = kind == UpdateKind::kAgentMessageChunk;
      std::string text = RawText(content);
      // An empty chunk is passed on as a break, not dropped. A chunk holding only blocks other
      // than text, such as an image, also ends up here.
      if (text.empty()) {
        emit(answer ? EventKind::kMessageBreak : EventKind::kThinkingBreak, "");
        return;
      }
      // Only answer text sets the flag; a turn of nothing but thoughts leaves it unset.
      if (answer) current_turn_has_text_ = true;
      emit(answer ? EventKind::kDelta : EventKind::kThinking, text);
      return;
    }
    case UpdateKind::kUserMessageChunk: {
      // A message made up only of command lines filters down to nothing and causes no event.
      std::string text = AnyText(content);
      if (!text.empty()) emit(EventKind::kUserMsg, text);
      return;
    }
    default:
      break;
  }
  // The remaining kinds hand the update on as its text.
  const std::string raw = raw_update.empty() ? EncodeWire(update) : std::string(raw_update);
  switch (kind) {
    case UpdateKind::kToolCall:
    case UpdateKind::kToolCallStart:
    case UpdateKind::kToolCallUpdate:
    case UpdateKind::kToolCallEnd:
      // All four kinds become the same event; the receiver tells the stages apart by
      // "sessionUpdate" in the data.
      emit(EventKind::kTool, raw, &update);
      return;
    case UpdateKind::kAgentMessageEnd:
      emit(EventKind::kMessageEnd, "");
      // With no prompt running, the message belongs to a turn the agent began by itself, so its
      // end is reported here. While a prompt runs, only the message end is sent.
      if (!prompt_busy_) emit(EventKind::kPromptDone, R"({"spontaneous":true})");
      return;
    case UpdateKind::kPlanUpdate:
      handlePlanUpdate(update);
      return;
    case UpdateKind::kUsageUpdate:
      logf("[acp:{}] >>> USAGE UPDATE: {}", ShortID(), Head(raw, kUsageLogBytes));
      emit(EventKind::kUsage, raw);
      // Outside a prompt, a usage update that names a stop reason also closes the turn, with the
      // update itself as the event's data. The usage event goes first.
      if (!prompt_busy_ && !Member(update, "stopReason").empty()) {
        emit(EventKind::kPromptDone, raw);
      }
      return;
    case UpdateKind::kStatusUpdate:
      emit(EventKind::kStatus, Member(update, "status"));
      return;
    case UpdateKind::kCurrentModeUpdate:
      handleModeUpdate(update);
      return;
    case UpdateKind::kConfigOptionUpdate:
      applyConfigOptions(raw);
      return;
    case UpdateKind::kAvailableCommandsUpdate: {
      {
        // Stored before the event, and the lock is released before emit: that runs the hub's
        // callback, and anything in it that takes state_mu_ would deadlock.
        std::lock_guard lock(state_mu_);
        commands_info_ = raw;
      }
      emit(EventKind::kCommands, raw);
      return;
    }
    case UpdateKind::kSessionInfoUpdate:
      handleSessionInfoUpdate(update);
      return;
    default:
      break;
  }
  // Kinds without a case of their own are still handed on whole; the log gets only the kind and
  // the length.
  logf("[acp:{}] ext session/update: {} (len={})", ShortID(), kind_text, raw.size());
  emit(EventKind::kExtUpdate, raw);
}

void Client::handlePlanUpdate(const Json& update) {
  // The list under "plan" wins over one at the top level. An empty list is not null, so it is sent
  // as {"entries":[]}.
  const Json* entries = &MemberRef(MemberRef(update, "plan"), "entries");
  if (entries->is_null()) entries = &MemberRef(update, "entries");
  // {"entries": value} written out without copying the list into a new object first.
  if (!entries->is_null()) emit(EventKind::kPlan, R"({"entries":)" + EncodeWire(*entries) + "}");
}

void Client::handleModeUpdate(const Json& update) {
  std::string mode = Member(update, "currentModeId");
  if (mode.empty()) return;
  logf("[acp:{}] mode changed to: {}", ShortID(), mode);
  // The event has the shape {"modes":{"currentModeId":"x"}} and holds nothing else of the session;
  // the stored session_info_ is not changed here.
  emit(EventKind::kSession, EncodeWire(Json{{"modes", {{"currentModeId", mode}}}}));
}

void Client::handleSessionInfoUpdate(const Json& update) {
  // value() throws unless update is an object. The caller read the kind from one of its members,
  // so it is one here.
  const Json meta = update.value("_meta", Json());
  // A string_view need not end in a zero byte, hence the temporary string, which lives until the
  // whole condition is evaluated. This kind is not in IsReplayed, so the end mark arrives even
  // while a session is being restored.
  if (meta.is_object() && Member(meta, std::string(kHistoryReplayKey).c_str()) == "end") {
    logf("[acp:{}] history replay ended, marking all items done", ShortID());
    emit(EventKind::kMessageEnd, "");
  }
}

void Client::respondQuietly(const Json& id, const Json* result, const Json* error) {
  try {
    sendResponse(id, result, error);
  } catch (const std::exception& e) {
    logf("[acp:{}] response write failed: {}", ShortID(), e.what());
  }
}

bool Client::isRemoteAgent() const {
  // Either mark is enough: an operating system given through SetRemote, or a work directory
  // written as an ssh address.
  return !remote_os_.empty() || work_dir_.starts_with("ssh://");
}

void Client::handleServerRequest(const Json& id, const std::string& method,
                                 const std::optional<Json>& given) {
  logf("[acp:{}] server request: {}", ShortID(), method);
  static const Json kNone;
  const Json& params = given ? *given : kNone;
  const std::string raw_params = RawParams(given);
  if (method == "file/read" || method == "file/write" || method == "fs/read_text_file" ||
      method == "fs/write_text_file") {
    handleFileRequest(id, method, params);
    return;
  }
  if (method == "session/request_permission" || method == "permission/request") {
    // The encoded id is both the key and what the callback receives, and it must come back
    // unchanged. Number 7 gives 7 while the string "7" keeps its quotes, so the two do not
    // collide.
    const std::string id_text = EncodeWire(id);
    {
      const Json options = params.is_object() ? params.value("options", Json()) : Json();
      const Json tool_call = params.is_object() ? params.value("toolCall", Json()) : Json();
      // The request is stored before the callback runs, so an immediate answer finds it. The lock
      // ends with this block because answering takes perm_mu_ too.
      std::lock_guard lock(perm_mu_);
      // A second request with the same id replaces the first. Options that are not a list become
      // an empty one, leaving only "cancelled" for RespondPermissionChoice.
      perm_ids_["perm:" + id_text] = HeldPermission{
          id, options.is_array() ? options : Json::array(), Member(tool_call, "toolCallId")};
    }
    // No reply is sent here; the agent waits until one of the RespondPermission methods answers.
    if (on_permission_) on_permission_(topic_id_, id_text, raw_params);
    return;
  }
  logf("[acp:{}] unknown server request method: {}", ShortID(), method);
  // "raw" holds the params as JSON text inside a JSON string, so a receiver decodes twice; it is
  // empty when there were none.
  emit(EventKind::kUnknownRequest, EncodeWire(Json{{"method", method}, {"raw", raw_params}}));
  const Json error = {{"code", kMethodNotFound}, {"message", "method not found"}};
  respondQuietly(id, nullptr, &error);
}

// Each outcome sends one event and then one reply. Whatever goes wrong inside the try block ends
// in failFileRequest.
void Client::handleFileRequest(const Json& id, const std::string& method, const Json& params) {
  const bool read = method == "file/read" || method == "fs/read_text_file";
  const std::string op = read ? "read" : "write";
  const std::string path = Member(params, "path");
  const std::string content = Member(params, "content");
  if (read) {
    logf("[acp:{}] file/read: {}", ShortID(), path);
  } else {
    logf("[acp:{}] file/write: {} ({} bytes)", ShortID(), path, content.size());
  }
  Json result;
  std::size_t bytes = 0;
  try {
    // The agent's files live on its own host; a remote agent must not read ours.
    if (isRemoteAgent()) throw common::Error(std::string(kRemoteFileRefusal));
    std::filesystem::path target(path);
    // Relative paths start from the topic's work directory, not the program's current one: with
    // work_dir_ "/w", "src/a.c" means "/w/src/a.c". Absolute paths stay as sent and are judged by
    // the confinement.
    if (target.is_relative()) target = std::filesystem::path(work_dir_) / target;
    const common::Confinement confinement = fileConfinement();
    if (read) {
      std::string data = common::ReadConfined(confinement, target);
      // Counts the whole file, even when "line" and "limit" cut the returned content to a few
      // lines.
      bytes = data.size();
      result = {
          {"content", SliceLines(data, IntMember(params, "line"), IntMember(params, "limit"))}};
    } else {
      common::WriteConfined(confinement, target, content, kWrittenFileMode);
      bytes = content.size();
      // The two write methods expect different results: {"success":true} for file/write, an empty
      // object for fs/write_text_file.
      result = method == "file/write" ? Json{{"success", true}} : Json::object();
    }
  } catch (const common::PathRefused& e) {
    // Refusals are handled apart from other failures so that the log shows the real path beside
    // the requested one.
    logf("[acp:{}] file/{} refused: {} -> {} ({})", ShortID(), op, path, e.RealPath().string(),
         e.Place() == common::PathPlace::kExcluded ? "in the data directory"
                                                   : "outside the work directory");
    failFileRequest(id, op, path, RefusalText(read, path, e, work_dir_));
    return;
  } catch (const std::exception& e) {
    failFileRequest(id, op, path, e.what());
    return;
  }
  // Stands after the try block, so a failure while announcing is not reported to the agent as a
  // failed file operation.
  emit(EventKind::kFileOp, EncodeWire(Json{{"op", op}, {"path", path}, {"bytes", bytes}}));
  respondQuietly(id, &result, nullptr);
}

common::Confinement Client::fileConfinement() const {
  common::Confinement c{.root = work_dir_, .excluded = {}};
  try {
    // If this throws, excluded stays empty and the limit to the work directory still applies.
    c.excluded.emplace_back(common::DataDir());
  } catch (const std::exception&) {
    // No data directory can be named: there is none to keep the agent out of.
  }
  return c;
}

void Client::failFileRequest(const Json& id, const std::string& op, const std::string& path,
                             const std::string& message) {
  // The event carries "error" where a successful one carries "bytes"; the agent gets the same
  // message in its reply.
  emit(EventKind::kFileOp, EncodeWire(Json{{"op", op}, {"path", path}, {"error", message}}));
  const Json error = {{"code", kServerError}, {"message", message}};
  respondQuietly(id, nullptr, &error);
}

Client::HeldPermission Client::takePermission(const std::string& request_id) {
  {
    // Lookup and removal happen under one lock, so of two simultaneous answers only one gets the
    // held request. The other gets the fallback below, which names no tool call and so causes no
    // refusal event.
    std::lock_guard lock(perm_mu_);
    auto it = perm_ids_.find("perm:" + request_id);
    if (it != perm_ids_.end()) {
      HeldPermission held = std::move(it->second);
      perm_ids_.erase(it);
      return held;
    }
  }
  // No held request: take the caller's text as the id value, never splice it raw.
  Json parsed = ParseLenient(request_id);
  // The text 7 becomes the number 7 and "a" in quotes the string a. Anything else, such as abc or
  // {"x":1}, is sent as a string holding that text.
  return {parsed.is_number() || parsed.is_string() ? parsed : Json(request_id), Json::array(),
          ""};
}

// request_id is only for the log; id is the value echoed to the agent, with its original type.
void Client::answerPermission(const std::string& request_id, const Json& id,
                              const std::string& option_id) {
  logf("[acp:{}] permission response: id={} option={}", ShortID(), request_id, option_id);
  const Json result = option_id.empty()
                          ? Json{{"outcome", {{"outcome", "cancelled"}}}}
                          : Json{{"outcome", {{"outcome", "selected"}, {"optionId", option_id}}}};
  // Unlike the file replies this does not use respondQuietly, so a failed write reaches the
  // caller.
  sendResponse(id, &result, nullptr);
}

void Client::answerHeldPermission(const std::string& request_id, const HeldPermission& held,
                                  const std::string& option_id) {
  // Announced before the answer goes out: the agent may end its turn right after reading
  // it, and that turn must already know its tool never ran.
  if (!held.tool_call_id.empty() && IsRefusal(held.options, option_id)) {
    emit(EventKind::kToolRefused, EncodeWire(Json{{"toolCallId", held.tool_call_id}}));
  }
  answerPermission(request_id, held.id, option_id);
}

void Client::RespondPermission(const std::string& request_id, const std::string& option_id) {
  // The request is taken before anything is sent, so it is no longer held even if the write then
  // fails.
  answerHeldPermission(request_id, takePermission(request_id), option_id);
}

void Client::RespondPermissionChoice(const std::string& request_id, bool granted) {
  const HeldPermission held = takePermission(request_id);
  const std::string_view prefix = granted ? kAllowKindPrefix : kRejectKindPrefix;
  auto offered = std::ranges::find_if(held.options, [&](const Json& o) {
    // The first match in the agent's order wins: from allow_once "a" and allow_always "b", a grant
    // picks "a". Options without an id are passed over, since an empty id would be sent as
    // "cancelled".
    return Member(o, "kind").starts_with(prefix) && !Member(o, "optionId").empty();
  });
  // With no fitting option the id is empty. Even a grant then goes out as "cancelled" and, if the
  // request named its tool call, is announced as refused.
  answerHeldPermission(request_id, held,
                       offered == held.options.end() ? std::string() : Member(*offered, "optionId"));
}

}  // namespace pendrel::acp
