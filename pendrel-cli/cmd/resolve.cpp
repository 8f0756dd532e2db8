/*
 * Narrows a list of topics to the ones a command means, and opens the connection the list comes
 * from. FetchAndResolve is the whole path: ConnectClient loads the configuration and connects,
 * ListTopics fetches and decodes, and ResolveUniqueTopic tries ids, then whole names, then the
 * filters. Patterns and the text they are held against are lower-cased first, while ids are
 * compared exactly. No match and several matches both end in common::Error.
 */
#include "pendrel-cli/cmd/resolve.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/error.h"
#include "common/unicase.h"
#include "common/utf8.h"
#include "common/wildcard.h"
#include "pendrel-cli/config/config.h"

namespace pcli::cmd {
namespace {

constexpr std::chrono::seconds kCallTimeout{30};
// The connection's executor runs one task, the client's read thread, on a thread of its
// own; its short-task pool stays idle.
constexpr std::size_t kConnectionPoolThreads = 1;

struct StateAliases {
  const char* state;
  const char* aliases[4];
};
// Each row must fill its four alias slots: a shorter row would leave a null pointer, which
// MatchState would compare with a string.
constexpr StateAliases kAliases[] = {
    {"running", {"running", "run", "运行", "运行中"}},
    {"idle", {"idle", "空闲", "就绪", "ready"}},
    {"stopped", {"stopped", "stop", "停止", "已停止"}},
    {"starting", {"starting", "start", "启动中", "启动"}},
};

// Code points padded on the right, never cut (the candidate list counts characters).
std::string PadRunes(const std::string& s, std::size_t width) {
  const std::size_t n = common::RuneCount(s);
  // The test on n comes first because width - n is unsigned and would wrap for a longer text.
  return n >= width ? s : s + std::string(width - n, ' ');
}

}  // namespace

std::string StateLabel(const std::string& state) {
  if (state == "idle") return "● 空闲";
  if (state == "running") return "● 运行中";
  if (state == "stopped" || state.empty()) return "○ 已停止";
  if (state == "starting") return "◐ 启动中";
  return "? " + state;
}

int StateSortOrder(const std::string& state) {
  if (state == "idle") return 0;
  if (state == "running") return 1;
  if (state == "starting") return 2;
  if (state == "stopped") return 3;
  return 4;
}

void SortByState(std::vector<Topic>& topics) {
  std::stable_sort(topics.begin(), topics.end(), [](const Topic& a, const Topic& b) {
    return StateSortOrder(a.session_state) < StateSortOrder(b.session_state);
  });
}

bool WildcardMatchText(std::string_view pattern, std::string_view text) {
  const std::string p = common::ToLowerUnicode(pattern);
  const std::string t = common::ToLowerUnicode(text);
  if (common::WildcardMatch(p, t)) return true;
  // A pattern with a wildcard gets no second chance by containment: "a*" has to cover the whole
  // text, so it takes "alpha" but not "beta".
  return !common::HasWildcard(p) && t.find(p) != std::string::npos;
}

std::string NormalizePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\') {
      // Skips the second backslash of a pair, so "C:\\\\A\\B" as a C++ literal becomes "c:/a/b"
      // and matches the same path written with single separators.
      if (i + 1 < path.size() && path[i + 1] == '\\') ++i;
      out += '/';
    } else {
      out += path[i];
    }
  }
  return common::ToLowerUnicode(out);
}

bool PathMatch(std::string_view pattern, std::string_view path) {
  const std::string p = NormalizePath(pattern);
  const std::string t = NormalizePath(path);
  if (common::HasWildcard(p) && common::WildcardMatch(p, t)) return true;
  // Also reached when a wildcard match fails, so a pattern such as "a[1]" still finds a directory
  // literally named that way.
  return t.find(p) != std::string::npos;
}

bool MatchState(const std::string& state, std::string_view filter) {
  const std::string f = common::ToLowerUnicode(common::TrimSpace(filter));
  if (f.empty()) return true;
  // These two words cover two states at once, which a row of kAliases cannot express, so they are
  // handled before the table.
  if (f == "active" || f == "活跃") return state == "running" || state == "idle";
  for (const auto& row : kAliases) {
    for (const char* alias : row.aliases) {
      if (f == alias) return state == row.state;
    }
  }
  // A filter that is no alias can still name a state outside the table: "Error" finds "error".
  return common::ToLowerUnicode(state) == f;
}

std::vector<Topic> FilterTopics(const std::vector<Topic>& topics, const std::string& name,
                                const std::string& path) {
  if (name.empty() && path.empty()) return topics;
  std::vector<Topic> out;
  for (const auto& t : topics) {
    if ((name.empty() || WildcardMatchText(name, t.name)) &&
        (path.empty() || PathMatch(path, t.work_dir))) {
      out.push_back(t);
    }
  }
  return out;
}

std::vector<Topic> FilterTopicsByState(const std::vector<Topic>& topics, const std::string& state) {
  if (state.empty()) return topics;
  std::vector<Topic> out;
  for (const auto& t : topics) {
    if (MatchState(t.session_state, state)) out.push_back(t);
  }
  return out;
}

Topic ResolveUniqueTopic(const std::vector<Topic>& topics, const std::string& arg,
                         const std::string& name, const std::string& path, std::ostream& err) {
  std::string name_filter = name;
  if (!arg.empty()) {
    // An id hit returns at once, without consulting the name and path filters. Ids get a full pass
    // of their own before names, so a topic whose name equals another topic's short id cannot take
    // its place.
    for (const auto& t : topics) {
      if (t.id == arg || t.short_id == arg) return t;
    }
    for (const auto& t : topics) {
      if (common::EqualFold(t.name, arg)) return t;
    }
    // The argument serves as a name filter only if no explicit name was given; otherwise the
    // explicit name decides and the argument has no further effect.
    if (name_filter.empty()) name_filter = arg;
  }
  const std::vector<Topic> left = FilterTopics(topics, name_filter, path);
  if (left.size() == 1) return left.front();
  if (left.empty()) throw common::Error("未找到匹配的话题");
  err << fmt::format("匹配到 {} 个话题，请指定唯一 ID:\n\n", left.size());
  for (const auto& t : left) {
    err << "  " << StateLabel(t.session_state) << "  " << PadRunes(t.short_id, 8) << "  "
        << PadRunes(t.name, 20) << "  " << t.work_dir << "\n";
  }
  err << "\n";
  err.flush();
  throw common::Error("匹配结果不唯一，请使用完整 ID 指定话题");
}

std::vector<Topic> ListTopics(bridge::Client& client) {
  // The call stays outside the try, so its own error passes unchanged and only a decoding failure
  // gets the prefix.
  const std::string raw = client.CallWithTimeout("ListTopics", std::nullopt, kCallTimeout);
  try {
    return bridge::DecodeTopicList(raw);
  } catch (const common::Error& e) {
    throw common::Error::Wrap("解析话题列表失败", e);
  }
}

Connection ConnectClient(const std::string& addr, const std::string& token,
                         bridge::EventHandler handler) {
  const config::Config cfg = config::Load(addr, token);
  // The executor must exist before the client, which is built on it. It sits behind a pointer, so
  // its address stays the same when the Connection is moved to the caller.
  Connection c{std::make_unique<common::Executor>(kConnectionPoolThreads), nullptr};
  c.client =
      std::make_unique<bridge::Client>(*c.exec, config::WebSocketURL(cfg), std::move(handler));
  c.client->Connect();
  return c;
}

Resolved FetchAndResolve(const std::string& addr, const std::string& token, const std::string& arg,
                         const std::string& name, const std::string& path, std::ostream& err,
                         bridge::EventHandler handler) {
  Connection c = ConnectClient(addr, token, std::move(handler));
  // If this throws, c is destroyed on the way out, which closes the client and then releases the
  // executor.
  Topic topic = ResolveUniqueTopic(ListTopics(*c.client), arg, name, path, err);
  return Resolved{std::move(c), std::move(topic)};
}

}  // namespace pcli::cmd
