/*
 * Asks a provider's HTTP API which models it lists, whether it accepts the key, and what a given
 * model can do. Each operation takes the host and key from the Store, joins a path to the trimmed
 * host and judges the status before any body text. FetchModels and TestConnection report failure
 * by throwing common::Error with a message for the user. ProbeModel instead turns a failed request
 * into an undecided flag, so one failing probe does not hide what the others found.
 */
#include "pendrel/modelcfg/probe.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/error.h"
#include "common/http_client.h"

namespace pendrel::modelcfg {

namespace http = common::http;

namespace {

constexpr std::chrono::milliseconds kListTimeout{std::chrono::seconds(15)};
constexpr std::chrono::milliseconds kTestTimeout{std::chrono::seconds(10)};
constexpr std::chrono::milliseconds kProbeTimeout{std::chrono::seconds(20)};
constexpr std::string_view kNotOpenAIList = "解析响应失败（可能不是 OpenAI 兼容格式）";
constexpr std::string_view kNotAList = "解析响应失败";
// Enough of a refusal to find the phrase that names the missing feature.
constexpr std::size_t kProbeReadLimit = 2048;
constexpr std::string_view kPixelPNG =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
// The phrases of a refusal that names the feature, tried in this order.
constexpr std::string_view kUnsupportedPhrases[] = {
    "not support", "unsupport", "does not support", "tool", "function_call",
    "vision", "image", "multimodal", "invalid parameter", "invalid request"};

std::string TrimSlashes(std::string_view host) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host);
}

// A provider without a user entry gives an empty key, the same as an entry whose key is not set.
std::string KeyOf(const Store& store, std::string_view provider_id) {
  const auto cfg = store.GetUserConfig(provider_id);
  return cfg ? cfg->APIKey : std::string();
}

void AddBearer(http::Request& r, const std::string& key) {
  // Without a key the header is left out altogether rather than sent with an empty token, so hosts
  // that need no key can still be asked.
  if (!key.empty()) r.headers.emplace_back("Authorization", "Bearer " + key);
}

http::Request Get(const std::string& url, std::chrono::milliseconds timeout) {
  http::Request r;
  r.url = url;
  r.timeout = timeout;
  return r;
}

// A request that got no answer, in the wording of the list and test operations.
common::Error NoAnswer(const http::TransportError& e, std::string_view context) {
  if (e.kind() == http::TransportError::Kind::kBadRequest) {
    return common::Error::Wrap("构建请求失败", e);
  }
  return common::Error::Wrap(context, e);
}

// The whole answer of a list request; a body past the cap is no list of the expected shape.
http::Response ReadList(const http::Client& client, const http::Request& r,
                        std::string_view no_answer, std::string_view not_a_list) {
  // Handlers are tried in order, so the transport one stands first: a broader handler ahead of it
  // could take a connection failure and report it as an unreadable list.
  try {
    return client.Do(r);
  } catch (const http::TransportError& e) {
    throw NoAnswer(e, no_answer);
  } catch (const common::Error& e) {
    throw common::Error::Wrap(not_a_list, e);
  }
}

// The `field` text of each entry of the document's `list` (an OpenAI-style list: "data" and
// "id"; Ollama's: "models" and "name"). Absent and null values are skipped; a document of
// another shape throws.
std::vector<std::string> ListedTexts(std::string_view body, const char* list, const char* field) {
  const common::Json doc = common::ParseJson(body);
  std::vector<std::string> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) throw common::Error("the answer is not a JSON object");
  const auto entries = doc.find(list);
  if (entries == doc.end() || entries->is_null()) return out;
  if (!entries->is_array()) throw common::Error(std::string(list) + " is not a list");
  // One malformed entry refuses the whole list, while nulls are passed over:
  // [{"id":"b"},null,{"id":"a"}] gives "b" and "a", but [{"id":5}] throws. The callers that list
  // models wrap the error in their own message; probeGET takes it as undecided.
  for (const common::Json& entry : *entries) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) throw common::Error("a model entry is not an object");
    const auto value = entry.find(field);
    if (value == entry.end() || value->is_null()) continue;
    if (!value->is_string()) throw common::Error(std::string("a model ") + field + " is not text");
    out.push_back(value->get<std::string>());
  }
  return out;
}

std::vector<std::string> ListedIds(std::string_view body) { return ListedTexts(body, "data", "id"); }

// The order is by byte value, so capitals come before small letters. Duplicates are kept.
std::vector<std::string> SortedNonEmpty(std::vector<std::string> ids) {
  std::erase(ids, std::string());
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> fetchOllamaModels(std::string_view host, const http::Client& client) {
  std::string base = TrimSlashes(host);
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  const http::Response r = ReadList(client, Get(base + "/api/tags", kListTimeout),
                                    "连接失败（请确认 Ollama 已启动）", kNotAList);
  if (r.status != 200) throw common::Error("请求失败: HTTP " + std::to_string(r.status));
  try {
    return SortedNonEmpty(ListedTexts(r.body, "models", "name"));
  } catch (const common::Error& e) {
    throw common::Error::Wrap(kNotAList, e);
  }
}

// true, false, or undecided (no answer, not 200, not a list).
std::optional<bool> probeGET(const http::Client& client, const std::string& base,
                             const std::string& key, std::string_view model_id) {
  http::Request r = Get(base + "/models", kProbeTimeout);
  AddBearer(r, key);
  try {
    const http::Response answer = client.Do(r);
    if (answer.status != 200) return std::nullopt;
    const auto ids = ListedIds(answer.body);
    // False is returned only when a list was read and lacks the id. The match is exact, so a
    // difference in case counts as absent.
    return std::find(ids.begin(), ids.end(), model_id) != ids.end();
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

// One chat probe's outcome; an error means undecided.
struct pairResult {
  bool supported = false;
  std::string error;
};

pairResult probeChat(const http::Client& client, const std::string& base, const std::string& key,
                     const common::Json& body) {
  http::Request r;
  r.method = "POST";
  r.url = base + "/chat/completions";
  r.body = body.dump();
  r.timeout = kProbeTimeout;
  r.headers = {{"Content-Type", "application/json"}};
  AddBearer(r, key);
  http::Response answer;
  try {
    answer = client.DoPrefix(r, kProbeReadLimit);
  } catch (const common::Error& e) {
    return {false, e.what()};
  }
  // Acceptance of the request is the whole test; what the model replied is not looked at.
  if (answer.status == 200) return {true, ""};
  // Checked before the phrases, since a refusal over the key may happen to contain a word such as
  // "tool" and would then pass for a missing feature.
  if (answer.status == 401 || answer.status == 403) return {false, "auth"};
  std::string start = answer.body;
  // The phrases are lower case, so the body is lowered to match. The unsigned char parameter
  // matters: std::tolower is undefined for negative values, which bytes of non-ASCII text can be
  // where char is signed.
  std::transform(start.begin(), start.end(), start.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A 400 saying "This model does not support images" matches "not support" and is a definite no.
  // A 429 saying "slow down" matches nothing and ends as "http 429", undecided. Any match gives
  // the same result, so the order does not affect the outcome.
  for (std::string_view phrase : kUnsupportedPhrases) {
    if (start.find(phrase) != std::string::npos) return {false, ""};
  }
  return {false, "http " + std::to_string(answer.status)};
}

// Offers one function with no parameters. The limit of one token keeps the reply short, as only
// the status of a success is used. Json::array is spelled out because a bare brace list can be
// taken for an object when its elements look like key and value pairs.
common::Json ToolProbeBody(std::string_view model_id) {
  common::Json parameters = {{"type", "object"}, {"properties", common::Json::object()}};
  common::Json function = {{"name", "t"}, {"description", "t"}, {"parameters", parameters}};
  return {{"model", model_id},
          {"messages", common::Json::array({{{"role", "user"}, {"content", "hi"}}})},
          {"max_tokens", 1},
          {"tools", common::Json::array({{{"type", "function"}, {"function", function}}})}};
}

common::Json ImageProbeBody(std::string_view model_id) {
  common::Json parts = common::Json::array(
      {{{"type", "image_url"}, {"image_url", {{"url", kPixelPNG}}}},
       {{"type", "text"}, {"text", "x"}}});
  return {{"model", model_id},
          {"messages", common::Json::array({{{"role", "user"}, {"content", parts}}})},
          {"max_tokens", 1}};
}

std::optional<bool> Decided(const pairResult& r) {
  if (!r.error.empty()) return std::nullopt;
  return r.supported;
}

}  // namespace

// Undecided flags are written as null rather than left out, so a reader can tell "not known" from
// false: {"exists":true,"tools":null,"vision":false}.
void to_json(common::Json& j, const ModelProbeResult& v) {
  const auto flag = [](const std::optional<bool>& b) { return b ? common::Json(*b) : common::Json(); };
  j = common::Json{{"exists", flag(v.Exists)}, {"tools", flag(v.Tools)}, {"vision", flag(v.Vision)}};
  common::SetIfNotEmpty(j, "notes", v.Notes);
}

std::vector<std::string> FetchModels(const Store& store, std::string_view provider_id) {
  const std::string host = resolveHost(store, provider_id);
  if (host.empty()) throw common::Error("供应商 " + std::string(provider_id) + " 未配置主机地址");
  const http::Client client;
  // Branches off before the key is looked up: the Ollama request carries no Authorization header.
  if (resolveApiType(store, provider_id) == "ollama") return fetchOllamaModels(host, client);
  http::Request r = Get(TrimSlashes(host) + "/models", kListTimeout);
  AddBearer(r, KeyOf(store, provider_id));
  r.headers.emplace_back("Content-Type", "application/json");
  const http::Response answer = ReadList(client, r, "连接失败", kNotOpenAIList);
  if (answer.status == 401 || answer.status == 403) {
    throw common::Error("API 密钥无效或无权限 (HTTP " + std::to_string(answer.status) + ")");
  }
  if (answer.status != 200) throw common::Error("请求失败: HTTP " + std::to_string(answer.status));
  try {
    return SortedNonEmpty(ListedIds(answer.body));
  } catch (const common::Error& e) {
    throw common::Error::Wrap(kNotOpenAIList, e);
  }
}

std::string TestConnection(const Store& store, std::string_view provider_id) {
  const std::string host = resolveHost(store, provider_id);
  if (host.empty()) throw common::Error("未配置主机地址");
  const std::string key = KeyOf(store, provider_id);
  // Stricter than FetchModels, which also asks without a key. This check applies to every API
  // type.
  if (key.empty()) throw common::Error("未配置 API 密钥");
  http::Request r = Get(TrimSlashes(host) + "/models", kTestTimeout);
  AddBearer(r, key);
  // The status is the answer: no byte of the body is read.
  http::Response answer;
  try {
    answer = http::Client().DoPrefix(r, 0);
  } catch (const http::TransportError& e) {
    throw NoAnswer(e, "连接失败");
  }
  switch (answer.status) {
    case 200:
      return "连接成功 ✓";
    case 401:
      throw common::Error("API 密钥无效 (401 Unauthorized)");
    case 403:
      throw common::Error("无访问权限 (403 Forbidden)");
    case 404:
      throw common::Error("端点不存在，请检查主机地址 (404)");
    default:
      throw common::Error("服务器返回 HTTP " + std::to_string(answer.status));
  }
}

ModelProbeResult ProbeModel(const Store& store, std::string_view provider_id,
                            std::string_view model_id) {
  const std::string host = resolveHost(store, provider_id);
  // The early returns leave all three flags undecided and give the reason in Notes, without
  // sending a request.
  if (host.empty()) return {.Notes = "供应商未配置主机地址"};
  if (model_id.empty()) return {.Notes = "模型 ID 为空"};
  const std::string key = KeyOf(store, provider_id);
  const std::string base = TrimSlashes(host);
  // Shared by reference with both threads, like the key, base and results. All of these are
  // declared before the threads, so if the call below throws, the jthread destructors join first
  // and nothing is destroyed while still in use.
  const http::Client client;
  // The three requests run at once; each chat probe writes only its own result.
  pairResult tools;
  pairResult vision;
  std::jthread tool_probe([&] { tools = probeChat(client, base, key, ToolProbeBody(model_id)); });
  std::jthread image_probe([&] { vision = probeChat(client, base, key, ImageProbeBody(model_id)); });
  // Runs on the calling thread while the chat probes are under way, so the wait is about that of
  // the slowest request and not the sum of three.
  ModelProbeResult result{.Exists = probeGET(client, base, key, model_id)};
  // Both joins must come before tools and vision are read; until then the threads may still be
  // writing them.
  tool_probe.join();
  image_probe.join();
  result.Tools = Decided(tools);
  result.Vision = Decided(vision);
  // An undecided Exists does not compare equal to false, so the spelling hint appears only when a
  // list was read and the id was not in it.
  if (result.Exists == false) result.Notes = "未在模型列表中找到该 ID，请确认拼写是否正确";
  return result;
}

}  // namespace pendrel::modelcfg
