/*
 * Runs the conversation commands: each handler resolves a topic, makes one bounded RPC on that
 * connection and prints the result, raw or strictly decoded. Sending differs, as its answer
 * arrives in events: the bridge's read thread feeds them to a SendWatch while the main thread
 * waits there. The order matters: resolve with the handler installed, activate, call, hand over
 * the reply, wait, finish. Separate mutexes guard the watch's printing and its turn state, and no
 * method holds both at once.
 */
#include "pendrel-cli/cmd/chat_cmds.h"

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/error.h"
#include "common/event_kind.h"
#include "common/json.h"
#include "common/utf8.h"
#include "pendrel-cli/cmd/output.h"
#include "pendrel-cli/cmd/resolve.h"

namespace pcli::cmd {
namespace {

using bridge::Topic;
using common::Json;
constexpr std::chrono::seconds kCallTimeout{30};
constexpr const char* kDefaultSource = "cli:pendrel-cli";

// Strict reading of the history page, as a typed decoder would: absent or null keys are
// empty, a wrong type fails the whole page.
class Fields {
 public:
  // Keeps a reference, so the Json must outlive this object. A null value passes and reads as an
  // object without members; any other non-object throws here.
  explicit Fields(const Json& j) : j_(j), strict_("chatHistoryView") {
    if (!j_.is_null()) strict_.RequireObject(j_, "object");
  }
  std::string Text(std::string_view key) const { return j_.is_null() ? "" : strict_.Text(j_, key); }
  bool Bool(std::string_view key) const { return !j_.is_null() && strict_.Bool(j_, key); }
  std::int64_t Int(std::string_view key) const {
    const Json* v = Find(key);
    if (v == nullptr) return 0;
    // A fraction is refused, not cut to a whole number, and so is an unsigned value above
    // INT64_MAX, which would turn negative in the conversion.
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)) {
      strict_.ThrowType(key, "整数");
    }
    return v->get<std::int64_t>();
  }
  // The elements of a list member (none when absent or null).
  std::vector<Json> List(std::string_view key) const {
    const Json* v = Find(key);
    if (v == nullptr) return {};
    if (!v->is_array()) strict_.ThrowType(key, "列表");
    // Copies the elements, so a Fields made over one of them refers to this vector, which the
    // caller keeps alive.
    return std::vector<Json>(v->begin(), v->end());
  }
  const Json* Find(std::string_view key) const {
    if (j_.is_null()) return nullptr;
    auto it = j_.find(key);
    return it == j_.end() || it->is_null() ? nullptr : &*it;
  }

 private:
  const Json& j_;
  common::StrictFields strict_;
};

// Any type but "thinking" counts as a reply, so an element of type "text" prints under 回复.
void PrintResponses(std::ostream& out, const Fields& turn, const ContentTypes& types) {
  if (!types.assistant && !types.thinking) return;
  for (const Json& r : turn.List("responses")) {
    const Fields resp(r);
    const bool thinking = resp.Text("type") == "thinking";
    if (thinking ? !types.thinking : !types.assistant) continue;
    out << fmt::format("\n[{}]\n{}\n", thinking ? "思考" : "回复", resp.Text("content"));
  }
}

void PrintToolCalls(std::ostream& out, const Fields& turn, const ContentTypes& types) {
  if (!types.tool) return;
  for (const Json& c : turn.List("toolCalls")) {
    const Fields call(c);
    const std::string tool = call.Text("tool");
    const std::string title = call.Text("title");
    out << fmt::format("\n[工具调用 {}] {} ({})\n", call.Text("status"),
                       title.empty() ? tool : title, tool);
    if (const std::string in = call.Text("input"); !in.empty()) out << "  input:  " << in << "\n";
    if (const std::string o = call.Text("output"); !o.empty()) out << "  output: " << o << "\n";
  }
}

// The number counts within the page, not the topic: with --offset 20 the first turn printed is
// still 1.
void PrintTurn(std::ostream& out, std::size_t number, const Fields& turn,
               const ContentTypes& types) {
  out << fmt::format("=== 第 {} 轮  id={}  {} ===\n", number, turn.Text("id"),
                     turn.Text("timestamp"));
  const std::pair<const char*, const char*> meta[] = {
      {"模型", "modelId"}, {"来源", "source"}, {"outcome", "outcome"}};
  for (const auto& [label, key] : meta) {
    if (const std::string v = turn.Text(key); !v.empty()) out << label << ": " << v << "\n";
  }
  if (types.user) out << "提问: " << turn.Text("question") << "\n";
  PrintResponses(out, turn, types);
  PrintToolCalls(out, turn, types);
  if (const Json* usage = turn.Find("usage")) {
    const Fields u(*usage);
    if (u.Int("contextSize") > 0) {
      out << "\n上下文: " << FormatContext(u.Int("contextUsed"), u.Int("contextSize")) << "\n";
    }
  }
  out << "\n";
}

std::string Join(std::vector<std::string>::const_iterator begin,
                 std::vector<std::string>::const_iterator end) {
  std::string s;
  for (auto it = begin; it != end; ++it) s += (it == begin ? "" : " ") + *it;
  return s;
}

// With a --name or --path filter all positional arguments form the message; without one, the first
// is the topic id and only the rest are the message.
void RunSend(Invocation& inv) {
  const bool filtered = !inv.Text("name").empty() || !inv.Text("path").empty();
  std::string arg;
  std::string message;
  if (filtered) {
    message = Join(inv.args.begin(), inv.args.end());
  } else {
    // The command's argument rule asks for just one, as the filtered form needs no topic id, so
    // this form is checked here.
    if (inv.args.size() < 2) {
      throw common::Error("用法: send <topic_id> <message> 或 send --name <name> <message>");
    }
    arg = inv.args[0];
    message = Join(inv.args.begin() + 1, inv.args.end());
  }
  // Shared with the handler: the read thread may still run it while the client shuts.
  auto watch = std::make_shared<SendWatch>(*inv.out);
  Resolved r = FetchAndResolve(inv.addr, inv.token, arg, inv.Text("name"), inv.Text("path"),
                               *inv.err, [watch](const bridge::Event& e) { watch->OnEvent(e); });
  // Has to come before the call: a fast turn can print its text and end before the SendInput reply
  // is back, and events before activation are dropped.
  watch->Activate(r.topic.id);
  const std::string source = inv.Text("source").empty() ? kDefaultSource : inv.Text("source");
  const std::string raw = r.client->CallWithTimeout(
      "SendInput", bridge::SendInputParams(r.topic.id, message, source), kCallTimeout);
  bridge::SendInputResp reply;
  try {
    reply = bridge::DecodeSendInputResp(raw);
  } catch (const std::exception&) {
    // An undecodable reply still leads to the wait.
  }
  if (reply.dispatch == "queued") {
    *inv.err << "[消息已排队，等当前轮回复完后开始执行...]\n";
    inv.err->flush();
  }
  // After a failed decode the reply has no turn id, so the first prompt_done since Activate ends
  // the wait, even one that has already come.
  watch->OnReply(reply);
  const SendWatch::Outcome outcome = watch->Wait();
  // Runs before the throw too, so the read thread stops writing to inv.out either way; only a
  // finished answer gets the closing line break.
  watch->Finish(outcome == SendWatch::Outcome::kTurnEnded);
  if (outcome == SendWatch::Outcome::kConnectionLost) throw common::Error("connection lost");
}

void RunChatHistory(Invocation& inv) {
  Resolved r = FetchAndResolve(inv.addr, inv.token, inv.args.empty() ? "" : inv.args[0],
                               inv.Text("name"), inv.Text("path"), *inv.err);
  const std::string raw = r.client->CallWithTimeout(
      "GetACPHistory", bridge::GetACPHistoryParams(r.topic.id, inv.Int("offset"), inv.Int("limit")),
      kCallTimeout);
  // Raw output skips the decoder, so it shows even a page PrintChatHistory would reject, and
  // --types has no effect.
  if (inv.Bool("raw")) {
    *inv.out << raw << "\n";
    return;
  }
  PrintChatHistory(*inv.out, r.topic, raw, ParseTypesFilter(inv.Text("types")));
}

void RunDetail(Invocation& inv) {
  Resolved r = FetchAndResolve(inv.addr, inv.token, inv.args.empty() ? "" : inv.args[0],
                               inv.Text("name"), inv.Text("path"), *inv.err);
  const std::string raw =
      r.client->CallWithTimeout("GetTopicDetail", bridge::TopicParams(r.topic.id), kCallTimeout);
  if (inv.Bool("raw")) {
    *inv.out << raw << "\n";
    return;
  }
  bridge::TopicDetailResp d;
  try {
    d = bridge::DecodeTopicDetailResp(raw);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("解析详情响应失败", e);
  }
  PrintTopicDetailResp(*inv.out, d);
}

// The empty default means "not given": RunSend then uses kDefaultSource, and ParseTypesFilter its
// default set.
Flag TextFlag(const char* name, const char* help) { return {name, FlagKind::kText, help, ""}; }

}  // namespace

ContentTypes ParseTypesFilter(std::string_view text) {
  if (text.empty()) return {true, true, true, false};
  ContentTypes t;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further comma find returns npos, and the clamp makes this the last round: for
    // "tool", comma is 4 and start becomes 5, past the size. Unclamped, npos + 1 would wrap to 0
    // and the loop would start over.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view word = common::TrimSpace(text.substr(start, comma - start));
    if (word == "user") t.user = true;
    if (word == "assistant") t.assistant = true;
    if (word == "thinking") t.thinking = true;
    if (word == "tool") t.tool = true;
    start = comma + 1;
  }
  return t;
}

void PrintChatHistory(std::ostream& out, const Topic& topic, std::string_view raw,
                      const ContentTypes& types) {
  // Decoded whole before anything is printed, so a bad page prints nothing.
  std::string text;
  try {
    const Json j = common::ParseJson(raw);
    const Fields view(j);
    std::vector<Json> turns = view.List("turns");
    std::ostringstream s;
    s << fmt::format("话题: {} ({})\n", topic.name, topic.short_id);
    s << fmt::format("共 {} 轮，offset={} limit={}，返回 {} 轮", view.Int("total"),
                     view.Int("offset"), view.Int("limit"), turns.size());
    if (view.Bool("hasLive")) s << "（最后一轮进行中）";
    s << "\n\n";
    // A bad member inside a turn throws only here, when the heading and perhaps earlier turns are
    // already in s; the catch then leaves out untouched.
    for (std::size_t i = 0; i < turns.size(); ++i) PrintTurn(s, i + 1, Fields(turns[i]), types);
    text = s.str();
  } catch (const std::exception& e) {
    throw common::Error::Wrap("解析聊天历史失败", e);
  }
  out << text;
}

// The turn sections depend on their own optionals, not on is_busy, which only adds a mark to the
// state line; both, one or neither may appear.
void PrintTopicDetailResp(std::ostream& out, const bridge::TopicDetailResp& d) {
  const Topic& t = d.topic;
  out << fmt::format("话题: {} ({})\n", t.name, t.short_id);
  out << "状态: " << StateLabel(t.session_state) << (d.is_busy ? "（处理中）" : "") << "\n";
  out << "工具: " << t.tool_id << "\n";
  out << "工作目录: " << t.work_dir << "\n";
  if (t.context_size > 0)
    out << "上下文: " << FormatContext(t.context_used, t.context_size) << "\n";
  if (!t.last_outcome.empty()) out << "最近 outcome: " << t.last_outcome << "\n";
  if (const auto& c = d.current_turn) {
    out << "\n=== 当前轮（进行中） ===\n";
    out << "turn_id: " << c->turn_id << "\n开始时间: " << c->started_at << "\n提问: " << c->question
        << "\n";
    if (!c->last_thinking.empty()) out << "\n[最近思考]\n" << c->last_thinking << "\n";
    if (!c->last_response.empty()) out << "\n[已累积回复]\n" << c->last_response << "\n";
    if (c->tools_pending > 0) out << fmt::format("\n未完成工具数: {}\n", c->tools_pending);
  }
  if (const auto& l = d.last_completed_turn) {
    out << "\n=== 上一轮已完成 ===\n";
    out << "turn_id: " << l->turn_id << "\n时间: " << l->timestamp << "\n提问: " << l->question
        << "\n";
    if (!l->last_response.empty()) out << "\n[最后回复]\n" << l->last_response << "\n";
    if (!l->outcome.empty()) out << "\noutcome: " << l->outcome << "\n";
  }
}

// The atomic store publishes the id: a read thread that sees true also sees the whole string.
// Swapped, these lines would let it compare against a string still being written.
void SendWatch::Activate(const std::string& topic_id) {
  topic_id_ = topic_id;
  active_.store(true);
}

// Events of other topics are dropped, but one without a topic id passes, which the pseudo events
// need since they carry none.
void SendWatch::OnEvent(const bridge::Event& e) {
  if (!active_.load()) return;
  if (!e.topic_id.empty() && e.topic_id != topic_id_) return;
  if (e.event == "acp:event") {
    OnAcpEvent(e);
  } else if (e.event == "session:output" && !e.data.empty()) {
    try {
      Write(common::Base64Decode(e.data));
    } catch (const std::exception&) {
      // Undecodable output is skipped.
    }
  } else if (e.event == bridge::kDisconnected) {
    // lost_ is never cleared and kReconnected is ignored, so one loss ends the wait unless the
    // turn ended first.
    std::lock_guard lock(mu_);
    lost_ = true;
    cv_.notify_all();
  }
}

// Prints text, announces tool calls and passes prompt_done to the turn bookkeeping. A frame that
// doesn't parse is dropped whole, without an exception reaching the read thread.
void SendWatch::OnAcpEvent(const bridge::Event& e) {
  std::string type;
  std::string data;
  try {
    const Json frame = common::ParseJson(e.raw_json);
    const common::StrictFields f("acpEventPayload");
    type = f.Text(frame, "event_type");
    data = f.Text(frame, "data");
  } catch (const std::exception&) {
    return;
  }
  using common::wire::EventKind;
  using common::wire::UpdateKind;
  const EventKind kind = common::wire::EventKindFromName(type);
  if (kind == EventKind::kDelta) {
    Write(data);
  } else if (kind == EventKind::kTool) {
    // A tool event's data is JSON inside a string, hence the second parse. This kind is the tool's
    // own and hides the EventKind above.
    std::string update, title, kind;
    try {
      const Json j = common::ParseJson(data);
      const common::StrictFields f("tool");
      f.RequireObject(j, "data");
      update = f.Text(j, "sessionUpdate");
      title = f.Text(j, "title");
      kind = f.Text(j, "kind");
    } catch (const std::exception&) {
      return;
    }
    const UpdateKind update_kind = common::wire::UpdateKindFromName(update);
    // Updates of a running call are passed over, so the line appears at its start and isn't
    // repeated with each change.
    if (update_kind == UpdateKind::kToolCallStart || update_kind == UpdateKind::kToolCall) {
      Write(fmt::format("\n[工具: {} ({})]\n", title, kind.empty() ? title : kind));
    }
  } else if (kind == EventKind::kPromptDone) {
    OnPromptDone(e.turn_id);
  }
}

// Until the reply, the send's own turn id is unknown, so ids are stored for OnReply to look up;
// afterwards they are compared directly. Both methods hold mu_, so a prompt_done racing with the
// reply is caught on one side or the other.
void SendWatch::OnPromptDone(const std::string& turn_id) {
  std::lock_guard lock(mu_);
  any_done_ = true;
  if (!replied_) {
    ended_turns_.insert(turn_id);
  } else if (!terminal_ && (own_turn_.empty() || turn_id == own_turn_)) {
    ended_ = true;
  }
  cv_.notify_all();
}

// Settles what came before the reply: if it names "turn-1", a stored "turn-1" ends the wait at
// once, a stored "turn-0" doesn't. Plain assignment to ended_ is enough, as OnPromptDone can't set
// it before replied_ is true.
void SendWatch::OnReply(const bridge::SendInputResp& reply) {
  std::lock_guard lock(mu_);
  replied_ = true;
  own_turn_ = reply.turn_id;
  terminal_ = reply.dispatch == "cli";
  if (!terminal_) ended_ = own_turn_.empty() ? any_done_ : ended_turns_.count(own_turn_) > 0;
  cv_.notify_all();
}

SendWatch::Outcome SendWatch::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return ended_ || lost_; });
  // An ended turn outranks a lost connection, as its answer is already complete; Peek keeps the
  // same order.
  return ended_ ? Outcome::kTurnEnded : Outcome::kConnectionLost;
}

std::optional<SendWatch::Outcome> SendWatch::Peek() {
  std::lock_guard lock(mu_);
  if (ended_) return Outcome::kTurnEnded;
  if (lost_) return Outcome::kConnectionLost;
  return std::nullopt;
}

// The lock waits out a Write in progress, and later ones find printing_ false, so once this
// returns the read thread leaves out_ alone.
void SendWatch::Finish(bool line_break) {
  std::lock_guard lock(out_mu_);
  printing_ = false;
  if (line_break) out_ << "\n";
  out_.flush();
}

void SendWatch::Write(std::string_view bytes) {
  std::lock_guard lock(out_mu_);
  if (!printing_) return;
  out_ << bytes;
  out_.flush();
}

// The flag names are the keys the handlers pass to Text, Int and Bool, so a rename must be made in
// both places.
std::vector<Command> ChatCommands() {
  const Flag name{"name", FlagKind::kText, "按名称过滤", ""};
  const Flag path{"path", FlagKind::kText, "按工作目录过滤", ""};
  const Flag raw{"raw", FlagKind::kBool, "输出原始 JSON", "false"};
  std::vector<Command> c;
  c.push_back({"send [topic_id] <message>",
               "向话题发送消息并等待回复",
               "",
               ArgsRule::AtLeast(1),
               {name, path, TextFlag("source", "消息来源标记（默认 cli:pendrel-cli）")},
               RunSend});
  c.push_back(
      {"chat-history [topic_id]",
       "获取 ACP 话题聊天历史（从最新向旧分页）",
       "ACP 话题的对话历史。从最新一轮向旧分页，--offset 跳过最新 N 轮，--limit 返回几轮（默认 "
       "20）。\n\n桌面端的历史可能在更早的页里，若只看到 MCP 记录请加大 --limit 或用 --offset "
       "翻页。\n\n--types 可过滤返回的内容类型（逗号分隔）：\n  user       用户提问\n  assistant  "
       "AI 回复\n  thinking   AI 思考\n  tool       工具调用",
       ArgsRule::AtMost(1),
       {name,
        path,
        {"offset", FlagKind::kInt, "跳过最新几轮，默认 0", "0"},
        {"limit", FlagKind::kInt, "返回几轮，默认 20", "20"},
        raw,
        TextFlag("types",
                 "内容类型过滤（逗号分隔），默认 user,assistant,thinking（不含工具调用）。可选："
                 "user / assistant / thinking / tool")},
       RunChatHistory});
  c.push_back({"detail [topic_id]",
               "查看话题实时详情（元信息 + 当前轮快照 + 上一轮 outcome）",
               "单次 RPC 拿话题'现在到底什么状态'。busy 时含当前轮的 question / last_response / "
               "last_thinking / tools_pending；无活跃轮时只展示上一轮已完成（含 outcome）。",
               ArgsRule::AtMost(1),
               {name, path, raw},
               RunDetail});
  return c;
}

}  // namespace pcli::cmd
