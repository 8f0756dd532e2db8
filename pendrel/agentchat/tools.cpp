/*
 * Gives the model two tools, a web search and a shell command, and runs them on request.
 * executeTool reads the model's arguments leniently, hands them to the search or the shell, and
 * turns the ToolRun it gets back into an outcome with the time taken. Failures of a request or of
 * starting a command travel as text in ToolRun::error, so the model can read them. A search goes
 * to Tavily when a key is configured and to DuckDuckGo otherwise; the two host names are shared
 * state guarded by mu_.
 */
#include "pendrel/agentchat/tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/json.h"
#include "pendrel/platform/process.h"
#include "pendrel/project/paths.h"
#include "pendrel/toolscript/collect.h"

namespace pendrel::agentchat {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Also used when the model asks for a number outside 1 to kMaxResults; such a number is replaced,
// not moved to the nearest limit.
constexpr std::int64_t kDefaultResults = 5;
constexpr std::int64_t kMaxResults = 8;
// Likewise replaces a timeout outside 1 to kMaxTimeoutS.
constexpr std::int64_t kDefaultTimeoutS = 30;
constexpr std::int64_t kMaxTimeoutS = 120;
constexpr milliseconds kTavilyTimeout = seconds(15);
constexpr milliseconds kDuckDuckGoTimeout = seconds(10);
// A search answer is a page of snippets; anything near this is not one.
constexpr std::size_t kSearchBodyLimit = std::size_t{4} << 20;
// Cuts, in bytes: a Tavily snippet, the Tavily error body, the shell snippet.
constexpr std::size_t kSnippetBytes = 500;
constexpr std::size_t kErrorBodyBytes = 200;
constexpr std::size_t kShellSnippetBytes = 80;
// Leftover background children of a finished command get this long after SIGTERM.
constexpr milliseconds kLeftoverGrace{500};
constexpr const char* kShell = "/bin/sh";
constexpr const char* kUserAgent = "Mozilla/5.0 (compatible; Pendrel)";

common::Json Param(const char* type, const char* description) {
  return common::Json{{"type", type}, {"description", description}};
}

// The range and the default are written out in the description the model reads, so they must be
// changed together with kMaxResults and kDefaultResults.
ToolSchema WebSearchSchema() {
  common::Json params = {{"type", "object"},
                         {"properties",
                          {{"query", Param("string", "搜索关键词，尽量精准简洁")},
                           {"num_results", Param("integer", "返回结果数量（1-8，默认5）")}}},
                         {"required", {"query"}}};
  return {"function",
          {std::string(kWebSearch),
           "搜索互联网获取最新信息、时事新闻或实时数据。当用户询问新闻、实时价格或最新信息时，"
           "必须使用此工具。",
           std::move(params)}};
}

// The 30 and 120 seconds in the text have to stay in step with kDefaultTimeoutS and kMaxTimeoutS.
ToolSchema ShellSchema() {
  common::Json params = {{"type", "object"},
                         {"properties",
                          {{"command", Param("string", "要执行的命令")},
                           {"timeout", Param("integer", "超时秒数（默认30，最大120）")}}},
                         {"required", {"command"}}};
  return {
      "function",
      {std::string(kShellExecute),
       "在项目工作目录中执行 shell 命令（POSIX sh），用于读取文件内容、运行脚本、查看目录结构等。",
       std::move(params)}};
}

// An absent argument and one of another type both read as empty, since the model may send either
// and neither should throw.
std::string TextArg(const common::Json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The integer part of a number argument, else fallback.
std::int64_t IntArg(const common::Json& args, const char* key, std::int64_t fallback) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return fallback;
  // Whole numbers skip the detour through double, which would lose digits above 2^53.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  const double v = std::trunc(it->get<double>());
  // The negated comparison is also true for NaN. Casting a double that does not fit is undefined,
  // and 1e18 lies below the int64 limit of about 9.2e18, so what passes can be cast: 3.7 becomes
  // 3.
  if (!(std::abs(v) < 1e18)) return 0;  // outside every accepted range, as it should be
  return static_cast<std::int64_t>(v);
}

// The dots come on top of n: with n = 500, a text of 500 bytes is unchanged and one of 501 becomes
// 503 bytes long.
std::string CutBytes(const std::string& text, std::size_t n) {
  return text.size() > n ? text.substr(0, n) + "..." : text;
}

std::string Trim(const std::string& text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string::npos) return "";
  // The last non-blank exists because the first one was found. For "  ls\n" the positions are 2
  // and 3, which gives a length of 2.
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// Drops all slashes at the end of the host, so "host//" and "/search" give "host/search". The path
// must bring its own leading slash.
std::string JoinUrl(std::string host, std::string_view path) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host + std::string(path);
}

// A URL query component: unreserved bytes stay, a blank becomes "+", the rest %XX.
std::string QueryEscape(std::string_view text) {
  std::string out;
  // Read as unsigned because isalnum is undefined for negative values and the hex form needs 0 to
  // 255. Text is escaped byte by byte, so é in UTF-8 becomes %C3%A9.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string WithoutKey(std::string text, const std::string& key) {
  // An empty key is found at every position and would be replaced without end, hence the check in
  // the condition.
  for (std::size_t at = text.find(key); !key.empty() && at != std::string::npos;
       at = text.find(key, at)) {
    text.replace(at, key.size(), "***");
  }
  return text;
}

// Null stands for a body that does not parse. The readers below treat it like any other body of
// the wrong shape and find no results in it.
common::Json ParseOrNull(const std::string& body) {
  try {
    return common::ParseJson(body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The object check lets callers pass list entries of any type; a string or number where an object
// was expected reads as empty.
std::string Field(const common::Json& j, const char* key) {
  return j.is_object() ? common::GetString(j, key) : std::string();
}

common::Json Result(const std::string& title, const std::string& url, const std::string& snippet) {
  return common::Json{{"title", title}, {"url", url}, {"snippet", snippet}};
}

common::Json SearchResult(const std::string& query, common::Json results) {
  // Counted before the move: a braced list is evaluated in order, so results would already be
  // emptied by the time count was reached.
  const std::size_t count = results.size();
  return common::Json{{"query", query}, {"results", std::move(results)}, {"count", count}};
}

// The Tavily results, each snippet cut; a body of another shape has none.
common::Json TavilyResults(const common::Json& body) {
  common::Json results = common::Json::array();
  const auto it = body.is_object() ? body.find("results") : body.end();
  // The object check stands first so that the iterator is compared and followed only for an
  // object.
  if (!body.is_object() || it == body.end() || !it->is_array()) return results;
  for (const common::Json& r : *it) {
    // No limit on the number here, because the request already told Tavily how many to return.
    results.push_back(
        Result(Field(r, "title"), Field(r, "url"), CutBytes(Field(r, "content"), kSnippetBytes)));
  }
  return results;
}

// The DuckDuckGo results: the abstract first, then related topics and their nested ones,
// each with both a text and an address, up to count.
common::Json DuckDuckGoResults(const common::Json& body, std::int64_t count) {
  common::Json results = common::Json::array();
  // Looks at the current size on each call, so it can be asked again after every topic added.
  const auto full = [&] { return std::int64_t(results.size()) >= count; };
  // A topic has no title of its own, so its text serves as both title and snippet. One lacking
  // text or address is dropped and does not count towards the limit.
  const auto add_topic = [&](const common::Json& t) {
    const std::string text = Field(t, "Text");
    const std::string url = Field(t, "FirstURL");
    if (!text.empty() && !url.empty()) results.push_back(Result(text, url, text));
  };
  if (!body.is_object()) return results;
  // The abstract needs only a text to be taken and is added before the limit is looked at, which
  // fits because executeWebSearch passes a count of at least 1.
  if (const std::string abstract = Field(body, "AbstractText"); !abstract.empty()) {
    results.push_back(Result(Field(body, "AbstractSource"), Field(body, "AbstractURL"), abstract));
  }
  const auto topics = body.find("RelatedTopics");
  if (topics == body.end() || !topics->is_array()) return results;
  for (const common::Json& topic : *topics) {
    if (full()) break;
    add_topic(topic);
    // An entry can be a group that holds its topics in a nested list. add_topic has then dropped
    // the group itself for want of a text, and its list is walked here.
    const auto nested = topic.is_object() ? topic.find("Topics") : topic.end();
    if (!topic.is_object() || nested == topic.end() || !nested->is_array()) continue;
    for (const common::Json& sub : *nested) {
      // Leaves the inner loop only; the same check at the top of the outer loop then ends the
      // walk.
      if (full()) break;
      add_topic(sub);
    }
  }
  return results;
}

// Why a command cannot run in work_dir; empty when it can.
std::string RefuseWorkDir(const std::string& work_dir) {
  // The order decides which message the model reads: a remote directory would also fail the stat
  // below and be reported as not existing. A symbolic link to a directory is accepted, since stat
  // follows it.
  if (work_dir.empty()) return "工作目录为空，无法执行命令";
  if (project::IsRemoteWorkDir(work_dir)) return "远程工作目录不能在本机执行命令: " + work_dir;
  struct stat st {};
  if (::stat(work_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "工作目录不存在: " + work_dir;
  }
  return "";
}

}  // namespace

ToolRun executeShellCommand(std::stop_token stop, const std::string& work_dir,
                            const std::string& command, std::int64_t timeout_s) {
  return executeShellCommandWith(kShell, stop, work_dir, command, timeout_s);
}

// Checks the directory, starts the shell, gathers its output until the command ends, the time is
// up or stop is requested, and then clears away leftover children. An empty error means that the
// command ran and result holds its output.
ToolRun executeShellCommandWith(const std::string& shell, std::stop_token stop,
                                const std::string& work_dir, const std::string& command,
                                std::int64_t timeout_s) {
  // 120 is kept, while 0 and 121 both become 30.
  const std::int64_t secs =
      timeout_s >= 1 && timeout_s <= kMaxTimeoutS ? timeout_s : kDefaultTimeoutS;
  // The result starts with an exit code of -1, which stays in place on every early return below.
  ToolRun run{common::Json{{"command", command}, {"stdout", ""}, {"stderr", ""}, {"exit_code", -1}},
              RefuseWorkDir(work_dir)};
  if (!run.error.empty()) return run;
  platform::SpawnOptions options;
  // The command is one argument, so the shell itself interprets its pipes, quotes and
  // redirections.
  options.argv = {shell, "-c", command};
  options.cwd = work_dir;
  options.stdin_null = true;  // nobody can answer a prompt
  options.capture_stdout = true;
  options.capture_stderr = true;
  platform::Process child;
  // A failed start, reported by an exception, becomes error text like the other failures.
  try {
    child = platform::Spawn(options);
  } catch (const std::exception& e) {
    run.error = e.what();
    return run;
  }
  toolscript::Collected out = toolscript::CollectOutput(child, seconds(secs), stop);
  // What the command left running in the background must not run on unasked.
  platform::KillProcessGroup(child.Pid(), kLeftoverGrace);
  // Without an exit status the output gathered so far is dropped. The message names the limit in
  // force, so a request for 500 seconds is reported as 30.
  if (!out.status) {
    run.error = fmt::format("超时（>{}s）", secs);
    return run;
  }
  run.result["stdout"] = std::move(out.out);
  run.result["stderr"] = std::move(out.err);
  // A non-zero exit code is a result and not an error: the model gets it together with stderr and
  // can react to it.
  run.result["exit_code"] = out.status->code;
  return run;
}

ToolBox::ToolBox() : tavily_host_(kTavilyHost), ddg_host_(kDuckDuckGoHost) {}

// Both hosts change under one lock. A search reads its host once, when it builds the address, so a
// request already on its way keeps the old one.
void ToolBox::SetSearchHosts(const std::string& tavily, const std::string& duckduckgo) {
  std::lock_guard lock(mu_);
  tavily_host_ = tavily;
  ddg_host_ = duckduckgo;
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later
// SetSearchHosts.
std::string ToolBox::TavilyHost() const {
  std::lock_guard lock(mu_);
  return tavily_host_;
}

std::string ToolBox::DuckDuckGoHost() const {
  std::lock_guard lock(mu_);
  return ddg_host_;
}

// The two settings are independent: the list may hold both tools, one or none.
std::vector<ToolSchema> ToolBox::getToolSchemas(const Config& config) const {
  std::vector<ToolSchema> schemas;
  if (config.enableSearch) schemas.push_back(WebSearchSchema());
  // There is no confirmation step, so "confirm" must not run anything unasked.
  if (config.execMode == kExecAuto) schemas.push_back(ShellSchema());
  return schemas;
}

ToolOutcome ToolBox::executeTool(std::stop_token stop, const std::string& work_dir,
                                 const std::string& name, const common::Json& args,
                                 const Config& config) const {
  // The steady clock keeps the duration right when the system time is changed during a run.
  const auto start = std::chrono::steady_clock::now();
  const auto since = [&] {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
  };
  // Arguments that are not an object count as empty, so the lookups below fall back to their
  // defaults.
  const common::Json& a = args.is_object() ? args : common::Json::object();
  ToolRun run;
  if (name == kWebSearch) {
    run = executeWebSearch(stop, TextArg(a, "query"), IntArg(a, "num_results", kDefaultResults),
                           config.searchApiKey);
  } else if (name == kShellExecute && config.execMode == kExecAuto) {
    run = executeShellCommand(stop, work_dir, TextArg(a, "command"),
                              IntArg(a, "timeout", kDefaultTimeoutS));
  } else {
    // Reached also for the shell when execMode is not kExecAuto: the model can name a tool it was
    // not offered, so the mode is checked at execution too. Nothing has run, hence the duration of
    // 0.
    return ToolOutcome{std::nullopt, 0, "未知工具: " + name};
  }
  // The partial result is discarded on failure; an outcome holds either a result or an error text.
  if (!run.error.empty()) return ToolOutcome{std::nullopt, since(), std::move(run.error)};
  return ToolOutcome{std::move(run.result), since(), ""};
}

std::string ToolBox::toolResultSnippet(const std::string& name,
                                       const std::optional<common::Json>& result) const {
  if (!result || !result->is_object()) return "";
  if (name == kWebSearch) {
    const auto it = result->find("results");
    return fmt::format("找到 {} 条结果", it != result->end() && it->is_array() ? it->size() : 0);
  }
  // Trimmed before the cut, so that blank lines at the start do not use up the 80 bytes.
  if (name == kShellExecute) return CutBytes(Trim(Field(*result, "stdout")), kShellSnippetBytes);
  return "";
}

ToolRun ToolBox::executeWebSearch(std::stop_token stop, const std::string& query,
                                  std::int64_t count, const std::string& key) const {
  if (count < 1 || count > kMaxResults) count = kDefaultResults;
  // The key alone picks the service. A failed Tavily search is returned as it is and not repeated
  // with DuckDuckGo.
  if (!key.empty()) return searchWithTavily(stop, key, query, count);
  return searchWithDDG(stop, query, count);
}

// Returns an empty string on success, with resp filled in, and otherwise the caller's failure text
// followed by the exception's message. A reply with an HTTP error status can count as success
// here, so callers that care must look at resp.status.
std::string ToolBox::Fetch(const common::http::Request& req, std::stop_token stop,
                           std::string_view failure, common::http::Response& resp) const {
  try {
    resp = http_.Do(req, stop);
    return "";
  } catch (const std::exception& e) {
    return std::string(failure) + e.what();
  }
}

ToolRun ToolBox::searchWithTavily(std::stop_token stop, const std::string& key,
                                  const std::string& query, std::int64_t count) const {
  common::http::Request req;
  req.method = "POST";
  req.url = JoinUrl(TavilyHost(), "/search");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = common::DumpCompact(common::Json{{"api_key", key},
                                              {"query", query},
                                              {"max_results", count},
                                              {"search_depth", "basic"},
                                              {"include_raw_content", false}});
  req.keyed = true;  // the key travels in the body
  req.timeout = kTavilyTimeout;
  req.body_limit = kSearchBodyLimit;
  common::http::Response resp;
  if (std::string error = Fetch(req, stop, "Tavily 请求失败: ", resp); !error.empty()) {
    return ToolRun{nullptr, std::move(error)};
  }
  if (resp.status != 200) {
    // A service may echo the key it refused; the text goes to the model and the window.
    return ToolRun{nullptr, fmt::format("Tavily HTTP {}: {}", resp.status,
                                        WithoutKey(resp.body.substr(0, kErrorBodyBytes), key))};
  }
  // A body that does not decode, despite status 200, gives an empty result list and an empty
  // answer, not an error.
  const common::Json body = ParseOrNull(resp.body);
  common::Json result = SearchResult(query, TavilyResults(body));
  result["answer"] = Field(body, "answer");
  return ToolRun{std::move(result), ""};
}

ToolRun ToolBox::searchWithDDG(std::stop_token stop, const std::string& query,
                               std::int64_t count) const {
  common::http::Request req;
  // Escaping keeps the query inside its own parameter: "a&b" is sent as "a%26b". The request names
  // no number of results, so the limit is applied when the reply is read.
  req.url = JoinUrl(DuckDuckGoHost(),
                    "/?q=" + QueryEscape(query) + "&format=json&no_html=1&skip_disambig=1");
  req.headers = {{"User-Agent", kUserAgent}};
  req.timeout = kDuckDuckGoTimeout;
  req.body_limit = kSearchBodyLimit;
  common::http::Response resp;
  if (std::string error = Fetch(req, stop, "搜索请求失败: ", resp); !error.empty()) {
    return ToolRun{nullptr, std::move(error)};
  }
  // Any status: what does not decode counts as nothing found.
  return ToolRun{SearchResult(query, DuckDuckGoResults(ParseOrNull(resp.body), count)), ""};
}

}  // namespace pendrel::agentchat
