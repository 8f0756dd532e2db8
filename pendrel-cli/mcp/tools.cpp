// The eighteen tools: their table (names, descriptions, parameters) and handlers. Every
// handler throws common::Error for a failure; the RPC layer turns it into an error result.

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/error.h"
#include "pendrel-cli/mcp/filters.h"
#include "pendrel-cli/mcp/server_impl.h"

namespace pcli::mcp {

namespace {

// Sent to the client as it stands, without passing through the JSON serializer, so the literal
// itself must remain valid JSON.
constexpr const char* kOK = R"({"status":"ok"})";
constexpr const char* kTopicIDText = "话题 ID（支持短 ID、完整 ID 或名称）";

// Arguments count only when they form an object, and each only with its own JSON type.
std::string StrArg(const Json& args, const char* key) {
  // A missing key, a value of another type and a real empty string all come back as "", so a
  // handler cannot tell them apart. Where the difference matters, the handler has to treat empty
  // as not given, as SourceArg does.
  if (!args.is_object()) return "";
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// Unlike StrArg, this keeps absent apart from zero: 0 comes back as a value, while a missing key
// or the text "80" gives nullopt. Integers and fractions both arrive as double, and IntInRange
// turns them into whole numbers.
std::optional<double> NumArg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Anything but a JSON true reads as false, including a missing key and the text "true". For
// respond_permission this means that an unclear answer is sent as a refusal.
bool BoolArg(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// A number truncated toward zero, or an error when the result falls outside lo..hi; the
// check is made on the double, so no out-of-range value is ever converted.
std::int64_t IntInRange(double v, std::int64_t lo, std::int64_t hi, const std::string& what) {
  // Truncating comes before the check, so the bounds apply to the value that is really used: with
  // 1 to 65535, 65535.9 passes as 65535, while 0.9 becomes 0 and is refused.
  const double t = std::trunc(v);
  // Written as a negated "inside" test because comparisons with NaN are false: NaN lands in the
  // error branch, where a plain "t < lo || t > hi" would let it through to the cast.
  if (!(t >= static_cast<double>(lo) && t <= static_cast<double>(hi))) {
    throw common::Error(what + " 超出范围 (" + std::to_string(lo) + " 到 " + std::to_string(hi) +
                        ")");
  }
  return static_cast<std::int64_t>(t);
}

// An empty source counts as not given, so both get the default mark.
std::string SourceArg(const Json& args) {
  std::string source = StrArg(args, "source");
  return source.empty() ? kDefaultSource : source;
}

std::chrono::seconds WaitArg(const Json& args) {
  const std::optional<double> v = NumArg(args, "timeout_seconds");
  // Absent, zero, negative and NaN timeouts all take the default; the negated comparison is what
  // catches NaN. A value above kMaxWait is not shortened to it but raises an error in IntInRange.
  if (!v || !(*v > 0)) return kDefaultWait;
  return std::chrono::seconds(IntInRange(*v, 0, kMaxWait.count(), "timeout_seconds"));
}

// The flag is false in every result built in these handlers, since failures leave by exception
// instead.
ToolResult OK() { return {kOK, false}; }

// Shared by every tool that goes through with_topic, so the parameter's name stays in step with
// what resolveID is given to read.
ToolParam TopicParam() { return {"topic_id", "string", kTopicIDText, true}; }

}  // namespace

// Builds the table anew on each call. The handlers hold a plain pointer to this Impl, so it must
// outlive the returned vector. The helper lambdas below capture each other by reference, which
// works because they run only while the table is being built; what they return captures by value.
std::vector<Tool> Server::Impl::Tools() {
  using Params = std::vector<ToolParam>;
  // A handler that first resolves topic_id.
  auto with_topic = [this](auto fn) {
    // resolveID runs before fn, so if it throws, the handler body has not yet written any state or
    // called the bridge. The resolved id is a temporary that lives until fn returns; a handler
    // that needs it longer must copy it.
    return [this, fn](const Json& args, std::stop_token stop) -> ToolResult {
      return fn(resolveID(args), args, stop);
    };
  };
  // One bridge call with topic_id only, answered with ok or the raw result.
  auto topic_call = [&](const char* method, bool pass_result) {
    // The method pointer is copied, not the text behind it, so callers must pass string literals
    // or other storage that lasts as long as the handler.
    return with_topic([this, method, pass_result](const std::string& id, const Json&,
                                                  std::stop_token) -> ToolResult {
      std::string raw = callRPC(method, bridge::TopicParams(id));
      // With pass_result the bridge's text goes to the client unparsed; without it the reply is
      // dropped and only the lack of an exception counts.
      return pass_result ? ToolResult{raw, false} : OK();
    });
  };
  // Starting or stopping changes the session_state that topic status reads from the held
  // list: the list is dropped so the next status does not report the state before.
  auto session_call = [&](const char* method) {
    return with_topic(
        [this, method](const std::string& id, const Json&, std::stop_token) -> ToolResult {
          // A destructor does the dropping so that it also happens when callRPC throws: a call
          // that reports failure may still have changed the session, and the held list could then
          // be out of date.
          struct Drop {
            Impl* self;
            ~Drop() { self->invalidateTopicsCache(); }
          } drop{this};
          callRPC(method, bridge::TopicParams(id));
          return OK();
        });
  };
  auto recent = [&](auto get) {
    return with_topic([this, get](const std::string& id, const Json&, std::stop_token) {
      // The getter runs only after this has returned, so it reads the store as the bootstrap left
      // it. If the bootstrap throws, the store is not read at all.
      bootstrapIfNeeded(id);
      return ToolResult{common::DumpCompact(get(id)), false};
    });
  };

  std::vector<Tool> tools;
  tools.push_back(
      {"list_topics", "列出 Pendrel 中所有话题，支持按名称/路径/状态过滤",
       Params{{"name", "string", "按名称过滤（支持通配符，如 *云助手*）", false},
              {"path", "string", "按工作目录过滤（部分匹配，兼容 \\ 和 /）", false},
              {"state", "string", "按状态过滤（run/idle/stop/active/running/stopped 等）", false}},
       [this](const Json& args, std::stop_token) {
         const std::string name = StrArg(args, "name");
         const std::string path = StrArg(args, "path");
         const std::string state = StrArg(args, "state");
         // The list may come from the cache, up to kListMaxAge old, so a very recent change can be
         // absent from the answer.
         const auto kept = FilterTopics(fetchTopicsCached(kListMaxAge), name, path, state);
         const bool filtered = !name.empty() || !path.empty() || !state.empty();
         // An empty result has two forms: null when at least one filter was given, [] when none
         // was. For example, a name pattern that matches nothing yields null, while a plain
         // listing with no topics yields []. The loop below does not run in either case, so the
         // chosen form survives.
         Json out = filtered && kept.empty() ? Json(nullptr) : Json::array();
         for (const auto& t : kept) out.push_back(bridge::EncodeTopic(t));
         return ToolResult{common::DumpCompact(out), false};
       }});
  tools.push_back(
      {"start_session", "启动话题会话", Params{TopicParam()}, session_call("StartSession")});
  tools.push_back(
      {"stop_session", "停止话题会话", Params{TopicParam()}, session_call("StopSession")});
  tools.push_back(
      {"send_input", "异步发送消息到话题，立即返回。使用 get_recent_output 等工具查询结果",
       Params{
           TopicParam(),
           {"input", "string", "要发送的消息", true},
           {"source", "string",
            "消息来源标记，缺省 mcp:pendrel-cli。可填 relay:telegram:<用户名> 等用于追溯", false}},
       with_topic([this](const std::string& id, const Json& args, std::stop_token) {
         // Set before the call, so that a prompt-done event handled while the call is still
         // running leaves idle in place. Set afterwards, it would overwrite that idle with busy.
         sm.Set(id, statemachine::kBusy);
         const std::string raw = callRPC(
             "SendInput", bridge::SendInputParams(id, StrArg(args, "input"), SourceArg(args)));
         bridge::SendInputResp resp;
         // The message has already been sent at this point; an error here would invite the client
         // to send it a second time.
         try {
           resp = bridge::DecodeSendInputResp(raw);
         } catch (const std::exception&) {
           // an unreadable reply is no failure: empty turn id and dispatch
         }
         // The turn id is known only from the reply, so the round can be marked only after the
         // send.
         store.MarkNewRound(id, resp.turn_id);
         const Json out{{"dispatch", resp.dispatch}, {"status", "ok"}, {"turn_id", resp.turn_id}};
         return ToolResult{common::DumpCompact(out), false};
       })});
  tools.push_back(
      {"send_input_and_wait", "同步发送消息并等待完整回复。等到 AI 处理完成（可再次输入时）才返回",
       Params{TopicParam(),
              {"input", "string", "要发送的消息", true},
              {"timeout_seconds", "number", "超时秒数，默认 300", false},
              {"source", "string", "消息来源标记，缺省 mcp:pendrel-cli", false}},
       with_topic([this](const std::string& id, const Json& args, std::stop_token stop) {
         const std::chrono::seconds wait = WaitArg(args);  // checked before anything is sent
         // This is the one handler that uses the stop token, since it is the one that waits for a
         // whole reply; the others ignore it.
         const WaitResult r = sendAndWait(id, StrArg(args, "input"), SourceArg(args), wait, stop);
         return ToolResult{common::DumpCompact(ToJson(r)), false};
       })});
  tools.push_back({"get_recent_user_message",
                   "获取话题本轮用户提问。来源覆盖 cli/桌面端/其它端 — 用户在 Pendrel UI "
                   "上发的消息这边也能拿到（会有 user_msg 事件）",
                   Params{TopicParam()}, recent([this](const std::string& id) {
                     return eventstore::UserMessageResult(store.GetUserMessage(id));
                   })});
  tools.push_back({"get_recent_thinking", "获取指定话题最近一轮的 AI 思考内容",
                   Params{TopicParam()}, recent([this](const std::string& id) {
                     return eventstore::BlocksResult(store.GetThinking(id));
                   })});
  tools.push_back({"get_recent_output", "获取指定话题最近一轮的 AI 输出文本", Params{TopicParam()},
                   recent([this](const std::string& id) {
                     return eventstore::BlocksResult(store.GetOutput(id));
                   })});
  tools.push_back({"get_recent_tool_calls", "获取指定话题最近一轮的工具调用列表",
                   Params{TopicParam()}, recent([this](const std::string& id) {
                     return eventstore::ToolCallsResult(store.GetToolCalls(id));
                   })});
  tools.push_back({"get_topic_status",
                   "获取话题当前状态 (unknown/stopped/starting/idle/busy/waiting_permission)",
                   Params{TopicParam()},
                   with_topic([this](const std::string& id, const Json&, std::stop_token) {
                     // The request id is looked up only while the topic waits for permission; in
                     // the other states the answer holds just topic_id and status.
                     const std::string status = resolveTopicStatus(id);
                     Json out{{"topic_id", id}, {"status", status}};
                     if (status == statemachine::kWaitingPermission) {
                       common::SetIfNotEmpty(out, "req_id", pendingPermission(id));
                     }
                     return ToolResult{common::DumpCompact(out), false};
                   })});
  tools.push_back({"get_history", "获取话题的终端历史输出", Params{TopicParam()},
                   topic_call("GetTerminalHistory", true)});
  tools.push_back(
      {"resize_terminal", "调整话题终端窗口尺寸",
       Params{TopicParam(), {"cols", "number", "列数", true}, {"rows", "number", "行数", true}},
       with_topic([this](const std::string& id, const Json& args, std::stop_token) {
         const auto cols = NumArg(args, "cols");
         const auto rows = NumArg(args, "rows");
         // Rejects missing and non-numeric values only; a numeric 0 or -5 gets past this and fails
         // in the range check.
         if (!cols || !rows) throw common::Error("cols 和 rows 必须是数字");
         const std::int64_t max = std::numeric_limits<std::uint16_t>::max();
         // Both sizes are checked while the arguments are built, so a bad value in either one
         // throws before anything reaches the bridge.
         callRPC("ResizeTerminal",
                 bridge::ResizeTerminalParams(id, IntInRange(*cols, 1, max, "cols"),
                                              IntInRange(*rows, 1, max, "rows")));
         return OK();
       })});
  tools.push_back({"switch_tool", "切换话题使用的 AI 工具和模型",
                   Params{TopicParam(),
                          {"tool_id", "string", "工具 ID", true},
                          {"model_id", "string", "模型 ID", false},
                          {"provider_id", "string", "提供商 ID", false}},
                   with_topic([this](const std::string& id, const Json& args, std::stop_token) {
                     // A model or provider that was not given is passed on as an empty string.
                     callRPC("SwitchTool", bridge::SwitchToolParams(id, StrArg(args, "tool_id"),
                                                                    StrArg(args, "model_id"),
                                                                    StrArg(args, "provider_id")));
                     return OK();
                   })});
  tools.push_back({"respond_permission", "响应 ACP 模式下的权限请求",
                   Params{TopicParam(),
                          {"req_id", "string", "权限请求 ID", true},
                          {"granted", "boolean", "是否允许", true}},
                   with_topic([this](const std::string& id, const Json& args, std::stop_token) {
                     std::string req_id = StrArg(args, "req_id");
                     // An MCP client rarely has the id: an empty one answers the pending request.
                     if (req_id.empty()) req_id = pendingPermission(id);
                     // Written before the answer goes out for the same reason as in send_input:
                     // events that follow the answer must have the last word.
                     sm.Set(id, statemachine::kBusy);
                     callRPC("ACPPermissionRespond", bridge::ACPPermissionRespondParams(
                                                         id, req_id, BoolArg(args, "granted")));
                     // Reached only when the bridge call did not throw, so after a failed call the
                     // request is still recorded and can be answered again.
                     clearPermission(id, req_id);
                     return OK();
                   })});
  // Leaves the state in sm untouched: ok means that the bridge call returned, not that the topic
  // is idle.
  tools.push_back({"cancel_input",
                   "取消话题当前轮回复（对 agent 透明：ACP 走协议 cancel；CLI 发 Ctrl+C）",
                   Params{TopicParam()}, topic_call("CancelInput", false)});
  tools.push_back({"get_queue",
                   "查询话题当前的待发送消息队列。异步发送时若 ACP 正忙，新消息会进入排队",
                   Params{TopicParam()}, topic_call("GetQueue", true)});
  tools.push_back(
      {"get_topic_detail",
       "单次拉取话题实时详情：元信息 + is_busy + 当前轮快照（busy 时含 "
       "question/last_response/last_thinking/tools_pending）+ 上一轮已完成（含 outcome）。"
       "比订阅事件流轻得多，适合 telegram/飞书等 bridge 一次性了解状态",
       Params{TopicParam()}, topic_call("GetTopicDetail", true)});
  tools.push_back(
      {"get_chat_history",
       "获取 ACP 话题的聊天历史（从最新向旧分页）。每条 turn 含 id / question / responses / "
       "toolCalls / usage 等字段。注意：桌面端的历史可能在更早的页里，若只看到 MCP 记录请加大 "
       "limit 或用 offset 翻页",
       Params{
           TopicParam(),
           {"offset", "number", "跳过最新几轮，默认 0（从最新开始）", false},
           {"limit", "number", "返回几轮，默认 20", false},
           {"types", "string",
            "内容类型过滤，逗号分隔。默认：user,assistant,thinking（不含工具调用）。可选：user / "
            "assistant / thinking / tool",
            false}},
       with_topic([this](const std::string& id, const Json& args, std::stop_token) {
         // Signed 32-bit bounds: 3000000000 is refused with an error instead of wrapping to
         // another number.
         constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
         constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
         const auto offset_arg = NumArg(args, "offset");
         const auto limit_arg = NumArg(args, "limit");
         const std::int64_t offset = offset_arg ? IntInRange(*offset_arg, lo, hi, "offset") : 0;
         std::int64_t limit = limit_arg ? IntInRange(*limit_arg, lo, hi, "limit") : 0;
         // Tested after truncation, so an absent limit, 0 and 0.5 all become 20.
         if (limit == 0) limit = 20;
         const std::string raw =
             callRPC("GetACPHistory", bridge::GetACPHistoryParams(id, offset, limit));
         // The bridge call stays outside the try, so its errors keep their own text; only failures
         // in reading the types or filtering the reply get the prefix.
         try {
           return ToolResult{FilterChatHistory(raw, ParseMCPTypesFilter(StrArg(args, "types"))),
                             false};
         } catch (const std::exception& e) {
           throw common::Error(std::string("过滤聊天历史失败: ") + e.what());
         }
       })});
  return tools;
}

}  // namespace pcli::mcp
