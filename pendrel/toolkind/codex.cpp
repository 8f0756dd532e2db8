/*
 * Turns a provider's address, key and model list into what a Codex start needs. A local or
 * terminal start first normalises and probes the Responses address, then plans either "-c"
 * arguments or a CODEX_CONFIG value with a catalog file and a wrapper step. A remote start writes
 * catalog and wrapper through the remote file system and patches their paths into an environment
 * that must already hold CODEX_CONFIG. The builders only produce text, and file names are hashes
 * of that text, so content has to be final before a name or path is taken from it.
 */
#include "pendrel/toolkind/codex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/encoding.h"
#include "common/error.h"
#include "common/fileio.h"
#include "common/gofmt.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/utf8.h"
#include "pendrel/platform/process.h"
#include "pendrel/sshfs/paths.h"
#include "pendrel/toolkind/entries.h"
#include "pendrel/toolkind/planned_file.h"

namespace pendrel::toolkind {

namespace fs = std::filesystem;

namespace {

// ContextLen counts units of 1024 tokens, so the default window below equals a length of 128.
constexpr std::int64_t kTokensPerContextUnit = 1024;
constexpr std::int64_t kDefaultContextWindow = 131072;
constexpr std::size_t kProbeBodyLimit = 512;     // bytes read from the answer
constexpr std::size_t kProbeExcerptLimit = 240;  // bytes of it shown to the user
constexpr int kMaxRedirects = 10;
constexpr std::string_view kDefaultACPCommand = "codex-acp";
constexpr std::string_view kRemoteDir = ".pendrel";

std::string_view Trim(std::string_view text) { return common::TrimSpace(text); }

std::string_view TrimRightSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale
// and UTF-8 text stays intact.
std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Builds a new string in one pass and never rescans what it inserted. ShellQuote depends on this,
// because its replacement contains the very character being replaced.
std::string ReplaceAll(std::string_view text, char from, std::string_view to) {
  std::string out;
  for (const char c : text) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

// A text as one POSIX shell word.
std::string ShellQuote(std::string_view text) {
  // A single quote cannot be escaped inside single quotes, so each one closes the word, adds a
  // double-quoted quote and reopens it: it's becomes 'it'"'"'s'.
  return "'" + ReplaceAll(text, '\'', "'\"'\"'") + "'";
}

std::int64_t ContextWindow(std::int64_t context_len) {
  // A length so large that the product would overflow counts as unusable, like one <= 0.
  if (context_len <= 0 ||
      context_len > std::numeric_limits<std::int64_t>::max() / kTokensPerContextUnit) {
    return kDefaultContextWindow;
  }
  // A length of 200 gives 204800 tokens; 0 or a negative length has already taken the default of
  // 131072.
  return context_len * kTokensPerContextUnit;
}

// Builds one catalog entry. The caller passes a slug that is trimmed, not empty and not used
// before; this function checks none of that. Three tags steer the entry: "vision" adds image
// input, "reasoning" turns on summaries and "tools" allows parallel calls. A model made from a
// bare id has no tags and so gets none of them.
common::Json CatalogModel(const modelcfg::ModelInfo& model, std::string slug, int priority) {
  const std::string_view display = Trim(model.DisplayName);
  const std::int64_t window = ContextWindow(model.ContextLen);
  common::Json modalities = common::Json::array({"text"});
  if (modelHasTag("vision", model)) modalities.push_back("image");
  common::Json entry = common::Json::object();
  entry["slug"] = slug;
  // A blank display name falls back to the slug, so the entry has a visible name in either case.
  entry["display_name"] = display.empty() ? slug : std::string(display);
  entry["description"] = "Pendrel 自定义供应商模型";
  entry["default_reasoning_level"] = "high";
  entry["supported_reasoning_levels"] =
      common::Json::array({common::Json{{"effort", "low"}, {"description", "轻量推理"}},
                           common::Json{{"effort", "high"}, {"description", "深度推理"}}});
  entry["shell_type"] = "shell_command";
  entry["visibility"] = "list";
  entry["supported_in_api"] = true;
  entry["priority"] = priority;
  entry["base_instructions"] = "";
  entry["supports_reasoning_summaries"] = modelHasTag("reasoning", model);
  entry["default_reasoning_summary"] = "none";
  entry["support_verbosity"] = false;
  entry["apply_patch_tool_type"] = "freeform";
  entry["truncation_policy"] = common::Json{{"mode", "bytes"}, {"limit", 10000}};
  entry["context_window"] = window;
  entry["max_context_window"] = window;
  entry["effective_context_window_percent"] = 95;
  entry["supports_parallel_tool_calls"] = modelHasTag("tools", model);
  entry["experimental_supported_tools"] = common::Json::array();
  entry["input_modalities"] = std::move(modalities);
  return entry;
}

// Why a command was not found, in the form the lookup of a bare name reports it.
std::string LookupFailure(const std::string& command) {
  // Called only after FindExecutable has failed, to find out why. A name without a slash was
  // searched on PATH; one with a slash is a path, so stat can tell a missing file from a
  // directory. What exists and is no directory is reported as permission denied.
  if (command.find('/') == std::string::npos) return "executable file not found in $PATH";
  struct stat st {};
  if (::stat(command.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  return std::strerror(EACCES);
}

}  // namespace

bool modelHasTag(std::string_view tag, const modelcfg::ModelInfo& model) {
  // Only the model's own tags are trimmed; the wanted tag has to come without surrounding spaces.
  // " Vision " in the model matches "vision".
  const std::string want = AsciiLower(tag);
  for (const std::string& t : model.Tags) {
    if (AsciiLower(Trim(t)) == want) return true;
  }
  return false;
}

std::string buildCodexModelCatalog(const std::vector<modelcfg::ModelInfo>& models,
                                   std::string_view chosen_model_id) {
  const std::string chosen(Trim(chosen_model_id));
  std::vector<modelcfg::ModelInfo> list;
  bool listed = false;
  // Ids are compared trimmed, as the loop below does, so a chosen "m1" is found in a list holding
  // " m1 " and is not added twice.
  for (const auto& m : models) listed = listed || Trim(m.ID) == chosen;
  // The chosen model is put in front only when the list lacks it. A listed one keeps its place and
  // its details, and with a blank choice the list is used as it is.
  if (!listed && !chosen.empty()) {
    modelcfg::ModelInfo only_id;
    only_id.ID = chosen;
    list.push_back(std::move(only_id));
  }
  list.insert(list.end(), models.begin(), models.end());

  common::Json entries = common::Json::array();
  std::set<std::string, std::less<>> seen;
  for (const auto& m : list) {
    const std::string slug(Trim(m.ID));
    // The first of several equal ids wins. The priority is the number of entries written so far,
    // so skipped models leave no gap: ids "a", "", "a", "b" give a priority 0 and b priority 1.
    if (slug.empty() || !seen.insert(slug).second) continue;
    entries.push_back(CatalogModel(m, slug, static_cast<int>(entries.size())));
  }
  if (entries.empty()) throw common::Error("供应商没有可写入 Codex 的模型");
  common::Json catalog = common::Json::object();
  catalog["models"] = std::move(entries);
  return common::DumpPretty(catalog);
}

// A changed text gives a different hash and with it a new file name, so files named this way need
// no comparison of content before reuse.
std::string codexShortHash(std::string_view data) { return common::Sha256Hex(data).substr(0, 16); }

std::string codexModelCatalogFilename(std::string_view catalog) {
  return "codex-model-catalog-" + codexShortHash(catalog) + ".json";
}

std::string ensureCodexModelCatalog(const fs::path& folder,
                                    const std::vector<modelcfg::ModelInfo>& models,
                                    std::string_view chosen_model_id) {
  return EnsurePlannedFile(codexModelCatalogFile(folder, models, chosen_model_id));
}

PlannedFile codexModelCatalogFile(const fs::path& folder,
                                  const std::vector<modelcfg::ModelInfo>& models,
                                  std::string_view chosen_model_id) {
  // The name is computed from the finished text before that text is moved into the result; moving
  // it first would hash an emptied string.
  std::string catalog = buildCodexModelCatalog(models, chosen_model_id);
  std::string name = codexModelCatalogFilename(catalog);
  return {
      .folder = folder.string(),
      .name = std::move(name),
      .content = std::move(catalog),
      .mode = 0644,
      .texts = {"检查 Codex 模型目录失败", "创建 Codex 模型目录失败", "写入 Codex 模型目录失败"}};
}

// Looks the command up on this machine, so it suits local starts only. A blank setting means the
// default command, and a failed lookup throws with the reason from LookupFailure.
std::string resolveCodexACPCommand(std::string_view configured) {
  std::string command(Trim(configured));
  if (command.empty()) command = kDefaultACPCommand;
  std::string found = platform::FindExecutable(command);
  if (found.empty()) {
    throw common::Error::Wrap("找不到 Codex ACP 命令 " + common::Quote(command),
                              LookupFailure(command));
  }
  return found;
}

// Both texts end up inside a script, so each is trimmed and checked before any quoting. The result
// depends on the arguments alone, which lets callers name the file by a hash of the text.
CodexWrapper buildCodexAppServerWrapperContent(std::string_view command,
                                               std::string_view catalog_path, bool windows_form) {
  const std::string_view cmd = Trim(command);
  const std::string_view catalog = Trim(catalog_path);
  if (cmd.empty()) throw common::Error("Codex ACP 启动命令为空");
  if (catalog.empty()) throw common::Error("Codex 模型目录路径为空");
  const auto has_line_break = [](std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
  };
  // A line break would split the single launch line of the script in two, and in a batch file no
  // quoting can hold it.
  if (has_line_break(cmd) || has_line_break(catalog)) {
    throw common::Error("Codex 启动路径包含换行符");
  }
  if (windows_form) {
    // A single quote would end the quoted catalog value early, and a percent sign in the command
    // would be taken by the batch interpreter as the start of a variable.
    if (catalog.find('\'') != std::string_view::npos || cmd.find('%') != std::string_view::npos) {
      throw common::Error("Codex 启动路径包含批处理无法安全转义的字符");
    }
    // The catalog path is written with forward slashes: C:\w\c.json gives the option
    // model_catalog_json='C:/w/c.json'. The command's own path keeps its backslashes.
    const std::string option = "model_catalog_json='" + ReplaceAll(catalog, '\\', "/") + "'";
    // CODEX_PATH is cleared because it names this wrapper; a child that inherited it could be sent
    // back here instead of to the real program. %* passes on the caller's arguments ahead of the
    // added option.
    return {
        "@echo off\r\n"
        "set \"CODEX_PATH=\"\r\n"
        "\"" +
            ReplaceAll(cmd, '"', "\"\"") + "\" cli %* -c \"" + option + "\"\r\n",
        ".cmd"};
  }
  // Quoted twice on purpose. The inner quotes belong to the configuration value and must reach the
  // program; the outer ones, added below, are removed by the shell. For /w/c.json the program
  // receives model_catalog_json='/w/c.json' as one argument.
  const std::string option = "model_catalog_json=" + ShellQuote(catalog);
  // exec replaces the shell with the agent command, so signals and the exit status pass directly
  // between it and the caller. "$@" keeps arguments with spaces whole.
  return {
      "#!/bin/sh\n"
      "unset CODEX_PATH\n"
      "exec " +
          ShellQuote(cmd) + " cli \"$@\" -c " + ShellQuote(option) + "\n",
      ".sh"};
}

std::string ensureCodexAppServerWrapper(const fs::path& folder, std::string_view catalog_path,
                                        std::string_view configured_command) {
  // Resolving first puts the executable that was found into the script, so a command that is
  // missing fails here, before a file is written.
  const std::string command = resolveCodexACPCommand(configured_command);
  const CodexWrapper wrapper =
      buildCodexAppServerWrapperContent(command, catalog_path, /*windows_form=*/false);
  // The hash covers the whole script, command and catalog path included, so a change to either
  // leads to another file instead of reusing an outdated one.
  return EnsurePlannedFile(
      {.folder = folder.string(),
       .name = "codex-app-server-" + codexShortHash(wrapper.text) + wrapper.ext,
       .content = wrapper.text,
       .mode = 0755,
       .texts = {"检查 Codex app-server 启动器失败", "创建 Codex app-server 启动器目录失败",
                 "写入 Codex app-server 启动器失败"}});
}

// ---- Responses endpoint -------------------------------------------------------------

namespace {

// One deleter serves three libcurl handle types; the overload is chosen by the pointer type, so
// each is freed by its matching function.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl_global_init is not thread-safe in every libcurl build, and starts may run on different
// threads, so call_once lets one caller do it while the others wait.
void EnsureCurlInit() {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One URL part, empty when it is absent.
std::string UrlPart(CURLU* url, CURLUPart part) {
  // libcurl allocates the part and the caller owns it, so it is copied and then released with
  // curl_free.
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::string normalizeCodexResponsesBaseURL(std::string_view address) {
  std::string_view text = TrimRightSlashes(Trim(address));
  if (text.empty()) throw common::Error("地址为空");
  constexpr std::string_view kSuffix = "/responses";
  if (text.size() >= kSuffix.size() &&
      AsciiLower(text.substr(text.size() - kSuffix.size())) == kSuffix) {
    text = TrimRightSlashes(text.substr(0, text.size() - kSuffix.size()));
  }
  // Errors quote the address as it was given, not the shortened text, so that users recognise
  // their own setting.
  const std::string quoted = common::Quote(address);
  EnsureCurlInit();
  std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
  if (!url) throw common::Error("地址格式无效: " + quoted);
  const std::string base(text);
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      UrlPart(url.get(), CURLUPART_SCHEME).empty() || UrlPart(url.get(), CURLUPART_HOST).empty()) {
    throw common::Error("地址格式无效: " + quoted);
  }
  const std::string scheme = AsciiLower(UrlPart(url.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    throw common::Error("地址必须使用 http 或 https: " + quoted);
  }
  // The probe appends "/responses" to the end of the text; after a query or fragment it would
  // become part of that instead of the path.
  if (!UrlPart(url.get(), CURLUPART_QUERY).empty() ||
      !UrlPart(url.get(), CURLUPART_FRAGMENT).empty()) {
    throw common::Error("地址不能包含查询参数或片段: " + quoted);
  }
  // Returns the user's text, shortened, and not a form rebuilt by the parser, which served only
  // for checking.
  return base;
}

std::string resolveCodexResponsesBaseURL(std::string_view responses_host,
                                         std::string_view openai_host, std::string_view api_key,
                                         std::chrono::milliseconds timeout) {
  // The choice depends on whether a Responses host is set, not on whether it works: one that is
  // set but malformed throws and does not fall back to the OpenAI host.
  const bool has_responses = !Trim(responses_host).empty();
  std::string base;
  try {
    base = normalizeCodexResponsesBaseURL(has_responses ? responses_host : openai_host);
  } catch (const common::Error& e) {
    throw common::Error::Wrap(
        has_responses ? "Responses 地址不可用" : "未配置 Responses 地址，OpenAI 兼容地址也不可用",
        e);
  }
  // The probe runs outside the try block because its errors already explain themselves; the
  // wrapping above is for malformed addresses.
  probeCodexResponsesEndpoint(base, api_key, timeout);
  return base;
}

namespace {

struct ProbeAnswer {
  long status = 0;
  std::string body;
};

// Sends one request and returns any HTTP status to the caller to judge; only failures to get an
// answer throw here.
ProbeAnswer PostEmptyRequest(const std::string& url, std::string_view api_key,
                             std::chrono::milliseconds timeout) {
  common::http::Request request;
  request.method = "POST";
  request.url = url;
  request.body = "{}";
  request.headers = {{"Content-Type", "application/json"}};
  // Without a key no Authorization header is sent at all, which suits services that need none.
  if (!api_key.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
  request.timeout = timeout;
  request.max_redirects = kMaxRedirects;
  try {
    const common::http::Response response =
        common::http::Client().DoPrefix(request, kProbeBodyLimit);
    return {response.status, response.body};
  } catch (const common::http::TransportError& e) {
    // This kind gets a neutral text, since the other message suggests that the provider lacks the
    // Responses API.
    if (e.kind() == common::http::TransportError::Kind::kBadRequest) {
      throw common::Error::Wrap("无法测试 Responses 地址 " + url, e);
    }
    throw common::Error::Wrap("Codex 仅支持 OpenAI Responses API；测试 " + url + " 失败", e);
  }
}

std::string BodyExcerpt(std::string_view body) {
  const std::string_view text = Trim(body);
  // The limit counts bytes after trimming: a 300-byte text is cut to 240 and gets three dots,
  // while one of exactly 240 stays whole.
  if (text.size() <= kProbeExcerptLimit) return std::string(text);
  return std::string(text.substr(0, kProbeExcerptLimit)) + "...";
}

}  // namespace

void probeCodexResponsesEndpoint(std::string_view base_url, std::string_view api_key,
                                 std::chrono::milliseconds timeout) {
  // Slashes are trimmed again because this function can be called directly with a base that was
  // not normalised.
  const std::string url = std::string(TrimRightSlashes(base_url)) + "/responses";
  const ProbeAnswer answer = PostEmptyRequest(url, api_key, timeout);
  const std::string status = std::to_string(answer.status);
  // The status alone decides. 400 or 422 shows that something handled the empty request, 401 and
  // 403 point to the key, and 404, 405 and 501 mean the path is not served. Everything else, such
  // as 500, falls out of the switch and is reported with an excerpt of the body.
  switch (answer.status) {
    case 200:
    case 201:
    case 202:
    case 400:
    case 409:
    case 415:
    case 422:
    case 429:
      return;  // the endpoint exists; an empty request may be refused or rate-limited
    case 401:
    case 403:
      throw common::Error("Responses 端点 " + url + " 存在，但鉴权失败（HTTP " + status +
                          "），请检查 API Key");
    case 404:
    case 405:
    case 501:
      throw common::Error("Codex 仅支持 OpenAI Responses API；" + std::string(base_url) +
                          " 不支持 /responses（HTTP " + status +
                          "），必须配置支持 Responses 的地址");
    default:
      break;
  }
  const std::string excerpt = BodyExcerpt(answer.body);
  std::string message = "测试 Responses 端点 " + url + " 失败（HTTP " + status + "）";
  if (!excerpt.empty()) message += ": " + excerpt;
  throw common::Error(message);
}

// ---- Remote agent start -------------------------------------------------------------

namespace {

// Objects with their keys in byte order at every level, as CODEX_CONFIG is written.
common::Json SortedKeys(const common::Json& value) {
  // Array items keep their order, since it carries meaning, but objects inside them are sorted
  // too.
  if (value.is_array()) {
    common::Json out = common::Json::array();
    for (const auto& item : value) out.push_back(SortedKeys(item));
    return out;
  }
  if (!value.is_object()) return value;
  // The map orders the keys and holds pointers into value, which outlives it, so members are not
  // copied just for sorting.
  std::map<std::string, const common::Json*> sorted;
  for (const auto& [key, item] : value.items()) sorted[key] = &item;
  common::Json out = common::Json::object();
  for (const auto& [key, item] : sorted) out[key] = SortedKeys(*item);
  return out;
}

std::string WithCatalogPath(std::string_view config_text, const std::string& catalog_path) {
  common::Json config;
  try {
    config = common::ParseJson(config_text);
  } catch (const common::Error& e) {
    throw common::Error::Wrap("解析 Codex SSH 配置失败", e);
  }
  // null included: there is no object to put the path into.
  if (!config.is_object()) {
    throw common::Error::Wrap("解析 Codex SSH 配置失败",
                              std::string("JSON 值不是对象: ") + config.type_name());
  }
  // Replaces a path that is already there and adds one otherwise; other settings keep their
  // values. {"model":"m","a":1} comes out with the keys a, model, model_catalog_json.
  config["model_catalog_json"] = catalog_path;
  return common::DumpCompact(SortedKeys(config));
}

// The relative path is what the file system's write calls take; this full form is for text the
// remote host itself reads, hence the Windows spelling there.
std::string RemotePathFor(const projFS& remote_fs, const std::string& rel, bool windows) {
  const std::string path = remote_fs.FullPath(rel);
  return windows ? sshfs::ToWindowsPath(path) : path;
}

}  // namespace

// The steps form a chain: the catalog's text gives its name, the name its remote path, the path
// goes into the wrapper's text, and that text names the wrapper. Only then can the environment
// point at both files. Each stage wraps its errors with its own context.
std::map<std::string, std::string> configureRemoteCodexACP(
    const topic::Topic* topic, const settings::CLITool* tool, std::string_view command_override,
    projFS* remote_fs, std::string_view remote_os,
    std::optional<std::map<std::string, std::string>> env, const modelcfg::Store& store) {
  if (topic == nullptr || tool == nullptr || remote_fs == nullptr) {
    throw common::Error("Codex SSH 配置参数为空");
  }
  const std::string provider_id(Trim(topic->providerId));
  const std::string model_id(Trim(topic->modelId));
  if (provider_id.empty() || model_id.empty()) {
    throw common::Error("Codex SSH 自定义模型缺少供应商或模型");
  }
  const modelcfg::ProviderLookup provider = store.GetProviderByID(provider_id);
  // An empty model list is refused here even though the catalog builder could make an entry from
  // the chosen id alone.
  if (!provider.found || provider.models.empty()) {
    throw common::Error("Codex SSH 找不到供应商 " + common::Quote(provider_id) + " 的模型列表");
  }

  std::string catalog;
  try {
    catalog = buildCodexModelCatalog(provider.models, model_id);
  } catch (const common::Error& e) {
    throw common::Error::Wrap("生成远端 Codex 模型目录失败", e);
  }
  const std::string catalog_rel =
      std::string(kRemoteDir) + "/" + codexModelCatalogFilename(catalog);
  try {
    remote_fs->Write(catalog_rel, catalog);
  } catch (const common::Error& e) {
    throw common::Error::Wrap("写入远端 Codex 模型目录失败", e);
  }

  const bool windows = remote_os == "windows";
  // These names select the wrapper's form: "windows" gets the batch file, "linux" and "darwin"
  // share the POSIX script.
  if (!windows && remote_os != "linux" && remote_os != "darwin") {
    throw common::Error("Codex SSH 不支持的远端 OS: " + std::string(remote_os));
  }
  const std::string catalog_path = RemotePathFor(*remote_fs, catalog_rel, windows);

  // The override wins over the tool's setting, and the default comes last. Unlike a local start,
  // the command is not looked up, because a search on this machine says nothing about the remote
  // host.
  std::string command(Trim(command_override));
  if (command.empty()) command = Trim(tool->ACPCommand);
  if (command.empty()) command = kDefaultACPCommand;

  CodexWrapper wrapper;
  try {
    wrapper = buildCodexAppServerWrapperContent(command, catalog_path, windows);
  } catch (const common::Error& e) {
    throw common::Error::Wrap("生成远端 Codex 启动器失败", e);
  }
  const std::string wrapper_rel =
      std::string(kRemoteDir) + "/codex-app-server-" + codexShortHash(wrapper.text) + wrapper.ext;
  try {
    // A Windows host runs .cmd files by name; a POSIX one needs the execute bits.
    if (windows) {
      remote_fs->Write(wrapper_rel, wrapper.text);
    } else {
      remote_fs->WriteExecutable(wrapper_rel, wrapper.text);
    }
  } catch (const common::Error& e) {
    throw common::Error::Wrap("写入远端 Codex 启动器失败", e);
  }
  const std::string wrapper_path = RemotePathFor(*remote_fs, wrapper_rel, windows);

  // env was taken by value, so it can be moved out and changed without touching the caller's map.
  // A missing env becomes an empty map, which the next check rejects for lack of CODEX_CONFIG.
  std::map<std::string, std::string> out =
      env ? std::move(*env) : std::map<std::string, std::string>{};
  const auto config = out.find("CODEX_CONFIG");
  if (config == out.end() || Trim(config->second).empty()) {
    throw common::Error("Codex SSH 缺少 CODEX_CONFIG");
  }
  config->second = WithCatalogPath(config->second, catalog_path);
  out["CODEX_PATH"] = wrapper_path;
  return out;
}

}  // namespace pendrel::toolkind

// ---- Launch -------------------------------------------------------------------------

namespace pendrel::toolkind {
namespace {

// The ten "-c" settings that point a terminal Codex at the topic's provider.
void AppendCodexProviderArgs(const std::string& name, const std::string& base,
                             std::vector<std::string>& args) {
  // Each pair becomes two arguments, "-c" and the key with its quoted value, so five pairs add ten
  // strings. env_key holds only the name of a variable, which keeps the API key itself off the
  // command line.
  const std::pair<const char*, std::string> settings[] = {
      {"model_provider=", "pendrel"},
      {"model_providers.pendrel.name=", name},
      {"model_providers.pendrel.base_url=", base},
      {"model_providers.pendrel.env_key=", "OPENAI_API_KEY"},
      {"model_providers.pendrel.wire_api=", "responses"},
  };
  for (const auto& [key, value] : settings) {
    args.push_back("-c");
    args.push_back(key + common::Quote(value));
  }
}

// An agent-protocol Codex reads its provider from CODEX_CONFIG (compact JSON, keys in
// alphabetical order). A local topic also gets the model catalog and the launch wrapper
// in its private folder; a remote one gets neither.
void PlanCodexAgent(const LaunchInput& in, const std::string& name, LaunchPlan& plan, EnvMap& env) {
  const topic::Topic& t = in.topic;
  std::string catalog;
  // Nothing is written or looked up here: the catalog is added to the plan as a file and the
  // wrapper as a step, both using the same catalog path.
  if (!in.remote) {
    PlannedFile file;
    try {
      file = codexModelCatalogFile(in.topic_dir, in.provider.provider.models, t.modelId);
    } catch (const std::exception& e) {
      throw common::Error::Wrap("生成 Codex ACP 模型目录失败", e);
    }
    // Repeats the context of the catch above, which covers only building the catalog and not the
    // later write.
    file.texts.wrap = "生成 Codex ACP 模型目录失败";
    catalog = (fs::path(file.folder) / file.name).string();
    plan.files.push_back(std::move(file));
    plan.codex_wrapper = CodexWrapperStep{in.topic_dir, catalog, in.tool.ACPCommand};
  }
  common::Json config{{"model", t.modelId}};
  // For a remote topic the key is left out, as no catalog path is known yet;
  // configureRemoteCodexACP puts it into CODEX_CONFIG once the remote file has a path.
  if (!catalog.empty()) config["model_catalog_json"] = catalog;
  // Members are added in sorted order by hand, since this text does not pass through SortedKeys; a
  // new one has to go in its alphabetical place.
  config["model_provider"] = "pendrel";
  config["model_providers"] = common::Json{{"pendrel",
                                            {{"base_url", in.codex_base},
                                             {"env_key", "OPENAI_API_KEY"},
                                             {"name", name},
                                             {"wire_api", "responses"}}}};
  env.Set("CODEX_CONFIG", common::DumpCompact(config));
  env.Set("MODEL_PROVIDER", "pendrel");
}

}  // namespace

const Entry kCodexEntry = {
    .kind = ToolKind::kCodex,
    .sessions = {SessionFolder::Base::kWorkDir, ".codex"},
    .chrome = chatlog::Chrome::kCodex,
};

// Tells whether a probe is worth making. Without both a model and a provider id the topic does not
// use a custom provider, and no network call is needed.
bool NeedsCodexBase(const LaunchInput& in) {
  return Lookup(in.tool.Kind).kind == ToolKind::kCodex && !in.topic.modelId.empty() &&
         !in.topic.providerId.empty();
}

// Blocks for up to the default probe timeout. Failures are wrapped with the provider's id, because
// the inner messages speak only of addresses.
std::string ProbeCodexBase(const LaunchInput& in) {
  const ProviderValues& p = in.provider;
  try {
    return resolveCodexResponsesBaseURL(p.responses_host, p.openai_host, p.api_key);
  } catch (const std::exception& e) {
    throw common::Error::Wrap(fmt::format("供应商 {} 无法用于 Codex", in.topic.providerId), e);
  }
}

// Stricter than NeedsCodexBase: the provider must also have been found and codex_base filled in,
// so this holds only once the address is known.
bool UsesCodexProvider(const LaunchInput& in) {
  return NeedsCodexBase(in) && in.provider.provider.found && !in.codex_base.empty();
}

void PlanCodexProvider(const LaunchInput& in, LaunchPlan& plan, EnvMap& env) {
  std::string name(common::TrimSpace(in.provider.provider.provider.Name));
  // A provider without a name is shown by its id, so the name setting is not blank for a start
  // that passed UsesCodexProvider.
  if (name.empty()) name = in.topic.providerId;
  if (plan.agent) {
    PlanCodexAgent(in, name, plan, env);
  } else {
    AppendCodexProviderArgs(name, in.codex_base, plan.args);
  }
}

}  // namespace pendrel::toolkind
