/*
 * Defines the topic commands and the printers behind them. TopicCommands pairs each name with its
 * argument rule, flags and handler. The single-topic handlers go through Resolve, make one call
 * with the chosen topic's id and print the outcome; list and status fetch all topics through
 * ListAll and work on the copy; mcp only starts a server. The printers take plain data and a
 * stream, so they need no connection. Handlers index their arguments on the strength of the
 * argument rules declared in TopicCommands.
 */
#include "pendrel-cli/cmd/topic_cmds.h"

#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/error.h"
#include "common/unicase.h"
#include "pendrel-cli/cmd/output.h"
#include "pendrel-cli/cmd/resolve.h"
#include "pendrel-cli/config/config.h"
#include "pendrel-cli/mcp/server.h"

namespace pcli::cmd {
namespace {

using bridge::Topic;
constexpr std::chrono::seconds kCallTimeout{30};
constexpr char kEscape = 27;

// The filter flags: the listing commands document their wildcard and substring forms.
Flag NameFlag(bool listing) {
  // The switch changes only the help text; both wordings lead to the same matching in
  // FilterTopics.
  return {"name", FlagKind::kText, listing ? "按名称过滤（支持通配符）" : "按名称过滤", ""};
}
Flag PathFlag(bool listing) {
  return {"path", FlagKind::kText, listing ? "按工作目录过滤（部分匹配）" : "按工作目录过滤", ""};
}

// An empty string stands for no argument, which makes ResolveUniqueTopic skip the id and name
// lookup and rely on the filters.
std::string FirstArg(const Invocation& inv) { return inv.args.empty() ? "" : inv.args[0]; }

// Candidate lists go to the error stream, so they do not mix with a command's results. No event
// handler is passed, as these commands only need the reply to their own call.
Resolved Resolve(const Invocation& inv, const std::string& arg) {
  return FetchAndResolve(inv.addr, inv.token, arg, inv.Text("name"), inv.Text("path"), *inv.err);
}

// cancel, start and stop: one operation call on the chosen topic, then one line.
Command SessionCommand(const std::string& use, const std::string& short_help,
                       const std::string& long_help, bool listing, const std::string& method,
                       bool short_id, const std::string& done_format) {
  // Captured by value, because the handler runs long after the reference parameters of
  // SessionCommand are gone. The format is known only at run time, so the compiler cannot check
  // it: it may use at most two placeholders, the name and then the id.
  auto run = [method, short_id, done_format](Invocation& inv) {
    Resolved r = Resolve(inv, FirstArg(inv));
    r.client->CallWithTimeout(method, bridge::TopicParams(r.topic.id), kCallTimeout);
    *inv.out << fmt::format(fmt::runtime(done_format), r.topic.name,
                            short_id ? r.topic.short_id : r.topic.id);
  };
  return {use, short_help, long_help, ArgsRule::AtMost(1), {NameFlag(listing), PathFlag(listing)},
          run};
}

void RunSwitchTool(Invocation& inv) {
  // A name or path flag already chooses the topic, so every positional argument then belongs to
  // the tool. Without one, the first argument is the topic: "ab12 bash m1" gives the topic ab12,
  // the tool bash and the model m1.
  const bool filtered = !inv.Text("name").empty() || !inv.Text("path").empty();
  std::vector<std::string> rest = inv.args;
  std::string arg;
  if (!filtered) {
    // The argument rule accepts a single argument for the sake of the filtered form, so the
    // unfiltered form has to check for its second one here.
    if (rest.size() < 2) {
      throw common::Error(
          "用法: switch-tool <topic_id> <tool_id> 或 switch-tool --name <name> <tool_id>");
    }
    arg = rest.front();
    rest.erase(rest.begin());
  }
  // Pads omitted model and provider ids with empty strings, so that indices 0 to 2 exist below.
  // With a filter and only "bash", rest becomes "bash", "", "".
  rest.resize(std::max<std::size_t>(rest.size(), 3));
  Resolved r = Resolve(inv, arg);
  r.client->CallWithTimeout(
      "SwitchTool", bridge::SwitchToolParams(r.topic.id, rest[0], rest[1], rest[2]), kCallTimeout);
  *inv.out << fmt::format("工具已切换: {} → {}\n", r.topic.name, rest[0]);
}

// Puts the name of the argument in front of the parse error, so the user can tell whether cols or
// rows was bad.
std::int64_t ParseSize(const std::string& text, const char* what) {
  try {
    return ParseDecimal(text);
  } catch (const common::Error& e) {
    throw common::Error::Wrap(std::string(what) + " 无效", e);
  }
}

void RunResize(Invocation& inv) {
  // Only the count tells the two forms apart. "ab12 120 40" takes ab12 as the topic and reads the
  // sizes from index 1; "120 40" reads them from index 0 and leaves the choice to the filters. The
  // argument rule admits two or three, so first + 1 stays in range.
  const bool with_topic = inv.args.size() == 3;
  const std::size_t first = with_topic ? 1 : 0;
  // Both sizes are parsed before Resolve, so a bad number fails without opening a connection.
  const std::int64_t cols = ParseSize(inv.args[first], "cols");
  const std::int64_t rows = ParseSize(inv.args[first + 1], "rows");
  Resolved r = Resolve(inv, with_topic ? inv.args[0] : "");
  r.client->CallWithTimeout("ResizeTerminal", bridge::ResizeTerminalParams(r.topic.id, cols, rows),
                            kCallTimeout);
  *inv.out << fmt::format("终端尺寸已调整: {} ({}x{})\n", r.topic.name, cols, rows);
}

void RunQueue(Invocation& inv) {
  Resolved r = Resolve(inv, FirstArg(inv));
  const std::string raw =
      r.client->CallWithTimeout("GetQueue", bridge::TopicParams(r.topic.id), kCallTimeout);
  bridge::GetQueueResp q;
  // Only decoding is inside the try; an error of the call itself keeps its own message.
  try {
    q = bridge::DecodeGetQueueResp(raw);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("解析 GetQueue 响应失败", e);
  }
  PrintQueue(*inv.out, r.topic, q);
}

// The reply is unpacked in layers: JSON, then the base64 text in "data", then the terminal bytes,
// from which colour and cursor sequences are removed. The two decoding stages have separate
// messages, so a failure shows which layer was at fault.
void RunHistory(Invocation& inv) {
  Resolved r = Resolve(inv, FirstArg(inv));
  const std::string raw = r.client->CallWithTimeout("GetTerminalHistory",
                                                    bridge::TopicParams(r.topic.id), kCallTimeout);
  std::string data;
  try {
    const common::Json j = common::ParseJson(raw);
    common::StrictFields fields("TerminalHistoryResult");
    // A null reply is accepted and leaves data empty, where the object check would reject it.
    if (!j.is_null()) {
      fields.RequireObject(j, "TerminalHistoryResult");
      data = fields.Text(j, "data");
    }
  } catch (const std::exception& e) {
    throw common::Error::Wrap("解析历史数据失败", e);
  }
  std::string bytes;
  try {
    bytes = common::Base64Decode(data);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("base64 解码失败", e);
  }
  *inv.out << StripControlSequences(bytes);
}

std::vector<Topic> ListAll(const Invocation& inv) {
  // The connection lives only for this call. The topics are returned by value, so they remain
  // usable after it closes.
  Connection c = ConnectClient(inv.addr, inv.token);
  return ListTopics(*c.client);
}

void RunList(Invocation& inv) {
  // Filtering comes before grouping, so a child can be listed while its parent has been filtered
  // out; GroupTopics handles that case. Sorting must come before printing, because the groups take
  // their order from the list.
  std::vector<Topic> topics = FilterTopicsByState(
      FilterTopics(ListAll(inv), inv.Text("name"), inv.Text("path")), inv.Text("state"));
  SortByState(topics);
  PrintTopicList(*inv.out, topics, common::AmbiguousWideConsole());
}

void RunStatus(Invocation& inv) {
  const std::vector<Topic> topics = ListAll(inv);
  // An argument asks for exactly one topic, chosen by the same rules as in the other commands;
  // without one, the overview applies the filters and accepts any number of matches.
  if (!inv.args.empty()) {
    PrintTopicDetail(*inv.out, ResolveUniqueTopic(topics, inv.args[0], inv.Text("name"),
                                                  inv.Text("path"), *inv.err));
    return;
  }
  PrintStatusOverview(*inv.out, topics, inv.Text("name"), inv.Text("path"), inv.Text("state"));
}

// Unlike the other handlers this one writes nothing to inv.out, since the command serves its
// protocol over stdin and stdout.
void RunMcp(Invocation& inv) {
  const config::Config cfg = config::Load(inv.addr, inv.token);
  mcp::Server server(config::WebSocketURL(cfg));
  server.Run();
}

}  // namespace

std::string StripControlSequences(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] == kEscape && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      // Scans past digits and semicolons to the byte that would end the sequence. For ESC "[1;32m"
      // k stops on "m", a letter, and the whole sequence is dropped. For ESC "[?25l" it stops on
      // "?", so the sequence is kept.
      std::size_t k = i + 2;
      while (k < bytes.size() && ((bytes[k] >= '0' && bytes[k] <= '9') || bytes[k] == ';')) ++k;
      // Input that ends inside a sequence has no final letter, so the unfinished tail is kept as
      // text.
      const bool letter = k < bytes.size() && ((bytes[k] >= 'a' && bytes[k] <= 'z') ||
                                               (bytes[k] >= 'A' && bytes[k] <= 'Z'));
      if (letter) {
        i = k + 1;
        continue;
      }
    }
    // Copies one byte and goes on with the next, so a sequence that starts right after a rejected
    // one is still found: ESC "[" ESC "[3mz" becomes ESC "[z".
    out += bytes[i++];
  }
  return out;
}

void PrintQueue(std::ostream& out, const Topic& topic, const bridge::GetQueueResp& q) {
  out << fmt::format("话题: {} ({})\n", topic.name, topic.short_id);
  if (q.queue.empty()) {
    out << "队列为空\n";
    return;
  }
  out << fmt::format("队列消息数: {}\n\n", q.queue.size());
  for (std::size_t i = 0; i < q.queue.size(); ++i) {
    out << fmt::format("[{}] {}\n", i + 1, q.queue[i]);
  }
}

std::vector<ListRow> GroupTopics(const std::vector<Topic>& sorted) {
  std::vector<std::string> group_order;
  // Holds pointers into sorted, as do the returned rows, so the caller must keep that vector alive
  // and unchanged while using them.
  std::map<std::string, std::vector<const Topic*>> children;
  for (const auto& t : sorted) {
    if (t.parent_id.empty()) continue;
    // The check has to come before the insertion below, which creates the entry; it records each
    // parent id once, at its first child.
    if (!children.count(t.parent_id)) group_order.push_back(t.parent_id);
    children[t.parent_id].push_back(&t);
  }
  std::vector<ListRow> rows;
  std::set<const Topic*> printed;
  for (const auto& parent_id : group_order) {
    const Topic* parent = nullptr;
    for (const auto& t : sorted) {
      if (t.id == parent_id) {
        parent = &t;
        break;
      }
    }
    // A parent already printed as a child of an earlier group gets no second row; its own children
    // still follow and count from 2.
    if (parent != nullptr && !printed.count(parent)) {
      rows.push_back({parent, parent->name + " #1"});
      printed.insert(parent);
    }
    // Number 1 belongs to the parent when it is in the list. Children of an absent parent start at
    // 1 themselves.
    int n = parent != nullptr ? 2 : 1;
    for (const Topic* child : children[parent_id]) {
      rows.push_back({child, fmt::format("  └─ {} #{}", child->name, n++)});
      printed.insert(child);
    }
  }
  // Topics with a parent id were all printed in their groups, so only the ones outside any family
  // remain here, in sorted order.
  for (const auto& t : sorted) {
    if (!printed.count(&t) && t.parent_id.empty()) rows.push_back({&t, t.name});
  }
  return rows;
}

void PrintTopicList(std::ostream& out, const std::vector<Topic>& sorted, bool ambiguous_wide) {
  if (sorted.empty()) {
    out << "暂无匹配的话题\n";
    return;
  }
  Table table({"STATE", "ID", "NAME", "MODE", "TYPE", "TOOL", "CONTEXT", "WORK_DIR"},
              ambiguous_wide);
  for (const auto& [t, name_cell] : GroupTopics(sorted)) {
    table.AddRow({StateLabel(t->session_state), t->short_id, name_cell, t->mode, t->mode_type,
                  t->tool_id, FormatContext(t->context_used, t->context_size), t->work_dir});
  }
  table.Print(out);
}

void PrintStatusOverview(std::ostream& out, const std::vector<Topic>& topics,
                         const std::string& name, const std::string& path,
                         const std::string& state) {
  // With no filters this is the full list, so both forms below share the same sorted input.
  std::vector<Topic> left = FilterTopicsByState(FilterTopics(topics, name, path), state);
  SortByState(left);
  if (!name.empty() || !path.empty() || !state.empty()) {
    if (left.empty()) out << "暂无匹配的话题\n";
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (i > 0) out << "---\n";
      PrintTopicDetail(out, left[i]);
    }
    return;
  }
  std::size_t active = 0;
  for (const auto& t : left) {
    // The same two states that the "active" filter of MatchState accepts.
    if (t.session_state == "running" || t.session_state == "idle") ++active;
  }
  out << fmt::format("共 {} 个话题，{} 个活跃\n\n", left.size(), active);
  for (const auto& t : left) {
    out << fmt::format("  {}  {}  [{}] {}\n", StateLabel(t.session_state), t.name, t.mode,
                       t.tool_id);
  }
}

std::vector<Command> TopicCommands() {
  std::vector<Command> c;
  // The two booleans choose the longer flag help and the short id in the closing line. Cancel
  // reports the short id, while start and stop report the full one.
  c.push_back(SessionCommand(
      "cancel [topic_id]", "取消话题当前轮回复",
      "取消话题当前正在处理的对话轮（对 agent 透明：ACP 走协议 cancel；CLI 发 Ctrl+C）", true,
      "CancelInput", true, "已取消当前轮: {} ({})\n"));
  c.push_back(SessionCommand("start [topic_id]", "启动话题会话", "", false, "StartSession", false,
                             "会话已启动: {} ({})\n"));
  c.push_back(SessionCommand("stop [topic_id]", "停止话题会话", "", false, "StopSession", false,
                             "会话已停止: {} ({})\n"));
  // The lower bound of 1 serves the filtered form, where the tool id stands alone; RunSwitchTool
  // enforces the stricter limit for the other form.
  c.push_back({"switch-tool [topic_id] <tool_id> [model_id] [provider_id]",
               "切换 AI 工具",
               "",
               ArgsRule::Between(1, 4),
               {NameFlag(false), PathFlag(false)},
               RunSwitchTool});
  c.push_back({"resize [topic_id] <cols> <rows>",
               "调整终端尺寸",
               "",
               ArgsRule::Between(2, 3),
               {NameFlag(false), PathFlag(false)},
               RunResize});
  c.push_back({"queue [topic_id]",
               "查看话题当前的待发送消息队列",
               "异步发送消息时若 ACP 正忙，新消息会进入排队等 prompt_done 后自动发送。"
               "本命令查询当前队列内容。",
               ArgsRule::AtMost(1),
               {NameFlag(true), PathFlag(true)},
               RunQueue});
  c.push_back({"history [topic_id]",
               "获取终端历史输出",
               "",
               ArgsRule::AtMost(1),
               {NameFlag(false), PathFlag(false)},
               RunHistory});
  c.push_back({"list",
               "列出所有话题",
               "",
               ArgsRule::Any(),
               {NameFlag(true),
                PathFlag(true),
                {"state", FlagKind::kText,
                 "按状态过滤（run/idle/stop/active/运行中/空闲/已停止/活跃）", ""}},
               RunList});
  c.push_back({"status [topic_id]",
               "查看话题状态",
               "",
               ArgsRule::AtMost(1),
               {NameFlag(true),
                PathFlag(true),
                {"state", FlagKind::kText,
                 "按状态过滤（run/running/运行中/idle/空闲/stop/stopped/已停止/active/活跃）", ""}},
               RunStatus});
  c.push_back({"mcp",
               "启动 MCP Server (stdio 传输)",
               "以 MCP Server 模式运行，通过 stdin/stdout 提供 MCP 协议服务，供 AI 客户端接入",
               ArgsRule::Any(),
               {},
               RunMcp});
  return c;
}

}  // namespace pcli::cmd
