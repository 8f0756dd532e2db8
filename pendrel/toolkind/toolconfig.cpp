/*
 * Turns the provider store and the chosen model into settings files for several coding tools, and
 * takes back what earlier starts left for other tools. writeToolConfigs is the entry for a start:
 * it picks the step for the tool kind, then runs cleanupStaleToolConfigs. The Kilo Code and
 * OpenCode writers share one path: EligibleProviders reads the store, an entry builder shapes each
 * provider, and MergeProviders folds the entries into the user's document. The CodeBuddy and
 * Orvane files are generated whole, while the Qoder file is only cleaned. Nothing is remembered
 * between calls; the "pn-" prefix inside the files tells a later run which entries it may remove.
 */
#include "pendrel/toolkind/toolconfig.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/json.h"
#include "common/log.h"
#include "common/utf8.h"
#include "pendrel/project/paths.h"
#include "pendrel/toolkind/kind.h"

namespace pendrel::toolkind {

namespace {

using common::Json;
using modelcfg::ModelInfo;

// Marks every entry the program owns inside a file the user may also edit.
constexpr std::string_view kOwnPrefix = "pn-";

constexpr std::string_view kKiloPath = ".kilocode/kilo.jsonc";
constexpr std::string_view kOpenCodePath = "opencode.jsonc";
constexpr std::string_view kCodeBuddyPath = ".codebuddy/models.json";
constexpr std::string_view kOrvanePath = ".orvane/config.toml";
constexpr std::string_view kQoderPath = ".qoder/settings.local.json";

// Model lengths are stored in units of 1,024 tokens; the tools want tokens.
constexpr std::int64_t kTokensPerUnit = 1024;

// One form for every JSON file written here: two-space indent, no final line feed, "<",
// ">" and "&" kept as they are (these are the user's files, read by people).
constexpr common::DumpOptions kFileForm{.indent = 2, .escape_html = false};
// Used in memory only: SortedCompact compares provider objects in this form, and no file is
// written with it.
constexpr common::DumpOptions kCompactForm{.indent = -1, .escape_html = false};

bool IsOwnKey(std::string_view key) { return key.starts_with(kOwnPrefix); }

std::string TrimSpace(std::string_view text) { return std::string(common::TrimSpace(text)); }

bool HasTag(const ModelInfo& model, std::string_view tag) {
  return std::find(model.Tags.begin(), model.Tags.end(), tag) != model.Tags.end();
}

// The value with the keys of every object in byte order: the form of the rewritten
// documents and of the "unchanged" comparison.
Json Sorted(const Json& value) {
  // Arrays keep their item order, since it can carry meaning; only the objects inside them are
  // sorted.
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(Sorted(item));
    return out;
  }
  if (!value.is_object()) return value;
  // The pointers refer into value, which is not changed here, so no subtree is copied just for
  // sorting.
  std::vector<std::pair<std::string, const Json*>> members;
  for (const auto& [key, item] : value.items()) members.emplace_back(key, &item);
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (const auto& [key, item] : members) out[key] = Sorted(*item);
  return out;
}

std::string SortedCompact(const Json& value) { return common::Dump(Sorted(value), kCompactForm); }
std::string SortedFile(const Json& value) { return common::Dump(Sorted(value), kFileForm); }

// The file as a JSON object; none when it is absent or cannot be read. A file that is
// there but is not a JSON object throws, so that it is never overwritten.
std::optional<Json> ReadJsonObject(projFS& fs, std::string_view rel) {
  std::string text;
  try {
    text = fs.Read(rel);
  } catch (const std::exception&) {
    // For the writers, none means starting from an empty object; for the clean-ups, that there is
    // nothing to do.
    return std::nullopt;
  }
  // Shared by both failures below, so a syntax error and valid JSON of another type, such as an
  // array, are reported with the same opening.
  const std::string context = fmt::format("解析 {} 失败", rel);
  Json doc;
  try {
    doc = common::ParseJson(text);
  } catch (const std::exception& e) {
    throw common::Error::Wrap(context, e);
  }
  if (!doc.is_object()) throw common::Error::Wrap(context, "不是 JSON 对象");
  return doc;
}

// Removes the members whose key matches; true when one was removed.
template <typename Pred>
bool EraseKeys(Json& object, Pred matches) {
  // Keys are copied first and erased in a second pass, because erasing while items() is being
  // walked would invalidate the iteration.
  std::vector<std::string> doomed;
  for (const auto& [key, item] : object.items()) {
    if (matches(key)) doomed.push_back(key);
  }
  for (const auto& key : doomed) object.erase(key);
  return !doomed.empty();
}

// A provider as the Kilo Code and OpenCode writers see it, user settings applied.
struct ProviderView {
  std::string id;
  std::string name;
  std::string host;
  std::string anthropic_host;
  // Empty when the user gave no key; EligibleProviders lets such a provider through only with a
  // local host.
  std::string key;
  std::vector<ModelInfo> models;
};

// Providers with a key, or on a local model server (which needs none), in store order.
std::vector<ProviderView> EligibleProviders(const modelcfg::Store& store) {
  std::vector<ProviderView> out;
  for (auto& p : store.GetAllProviders()) {
    // Starts from the provider's defaults; the user's non-empty settings then replace them field
    // by field.
    ProviderView v{p.ID, p.Name, p.DefaultHost, p.DefaultAnthropicHost, {}, std::move(p.Models)};
    if (const auto user = store.GetUserConfig(p.ID)) {
      v.key = user->APIKey;
      if (!user->Host.empty()) v.host = user->Host;
      if (!user->AnthropicHost.empty()) v.anthropic_host = user->AnthropicHost;
      // An empty user list does not hide the provider's own models here.
      if (user->HasModels && !user->Models.empty()) v.models = user->Models;
    }
    // Tested after the user's host is applied: a provider pointed at a local server needs no key,
    // and a local one pointed elsewhere does.
    const bool local = v.host.starts_with("http://localhost") || v.host.starts_with("http://127.");
    if (!v.key.empty() || local) out.push_back(std::move(v));
  }
  return out;
}

Json KiloModels(const std::vector<ModelInfo>& models) {
  Json out = Json::object();
  for (const auto& m : models) {
    // A model without known tags or lengths still gets an empty object, so its id stays listed.
    Json entry = Json::object();
    if (HasTag(m, "tools")) entry["tool_call"] = true;
    if (HasTag(m, "vision")) entry["attachment"] = true;
    if (HasTag(m, "reasoning")) entry["reasoning"] = true;
    // Both limits depend on the context length: 128 and 16 units become 131072 and 16384 tokens,
    // while a context length of 0 leaves out "limit" altogether.
    if (m.ContextLen > 0) {
      entry["limit"]["context"] = m.ContextLen * kTokensPerUnit;
      entry["limit"]["output"] = m.OutputLen * kTokensPerUnit;
    }
    out[m.ID] = std::move(entry);
  }
  return out;
}

// Builds one of three shapes: "anthropic" and "openai" get a key and, if needed, an address;
// Google gets a key alone; any other id becomes a complete OpenAI-compatible provider with its
// model list.
Json KiloEntry(const ProviderView& p) {
  Json entry = Json::object();
  if (p.id == "anthropic" || p.id == "openai") {
    const std::string& host = p.id == "anthropic" ? p.anthropic_host : p.host;
    const std::string_view public_host = p.id == "anthropic" ? kAnthropicHost : kOpenAIHost;
    entry["options"]["apiKey"] = p.key;
    // The comparison is on exact text, so even a trailing slash after the public address counts as
    // a host of the user's own and is written.
    if (!host.empty() && host != public_host) entry["options"]["baseURL"] = host;
    return entry;
  }
  if (p.id == "google" || p.id == "gemini") {
    entry["options"]["apiKey"] = p.key;
    return entry;
  }
  entry["id"] = "openai-compatible";
  // The prefix in the name plays no part in ownership; clean-up looks at the entry's key, which
  // KiloEntryKey builds.
  entry["name"] = std::string(kOwnPrefix) + p.name;
  entry["options"]["baseURL"] = p.host;
  entry["options"]["apiKey"] = p.key;
  if (!p.models.empty()) entry["models"] = KiloModels(p.models);
  return entry;
}

// Gives the key under "provider", which is also the first half of the "model" reference: "openai"
// stays as it is, "gemini" becomes "google", "acme" becomes "pn-acme".
std::string KiloEntryKey(std::string_view provider_id) {
  if (provider_id == "anthropic" || provider_id == "openai" || provider_id == "google") {
    return std::string(provider_id);
  }
  if (provider_id == "gemini") return "google";
  return std::string(kOwnPrefix) + std::string(provider_id);
}

bool IsKiloBuiltinKey(std::string_view key) {
  return key == "anthropic" || key == "openai" || key == "google";
}

// Builds the entries by key. Should the store hold both "google" and "gemini", they share one key
// and the later in store order stays.
Json KiloEntries(const std::vector<ProviderView>& providers) {
  Json out = Json::object();
  for (const auto& p : providers) {
    const bool keyed = IsKiloBuiltinKey(p.id) || p.id == "gemini";
    // Built-in ids work without an address, but an OpenAI-compatible entry has nothing to connect
    // to without one.
    if (!keyed && p.host.empty()) continue;
    out[KiloEntryKey(p.id)] = KiloEntry(p);
  }
  return out;
}

// Default for a document that has no "permission" of its own; MergeProviders never merges it into
// an existing one.
Json KiloPermissions() {
  Json out = Json::object();
  for (const char* tool : {"bash", "read", "edit", "glob", "grep", "webfetch", "websearch"}) {
    out[tool] = "allow";
  }
  return out;
}

// Has a single shape for all ids, so the address is p.host even for those that KiloEntry treats
// specially.
Json OpenCodeEntry(const ProviderView& p) {
  Json entry = Json::object();
  entry["npm"] = "@ai-sdk/openai-compatible";
  entry["name"] = std::string(kOwnPrefix) + p.name;
  entry["options"]["baseURL"] = p.host;
  // A local server without a key gets no "apiKey" member at all, unlike in KiloEntry, which writes
  // the empty string.
  if (!p.key.empty()) entry["options"]["apiKey"] = p.key;
  if (!p.models.empty()) {
    Json models = Json::object();
    for (const auto& m : p.models) {
      models[m.ID]["name"] = m.DisplayName.empty() ? m.ID : m.DisplayName;
    }
    entry["models"] = std::move(models);
  }
  return entry;
}

// What one writer hands to MergeProviders. The owned function must be set, because it is called
// without a null check.
struct Merge {
  std::string_view rel;
  Json entries = Json::object();                  // the program's provider entries, by key
  bool (*owned)(std::string_view key) = nullptr;  // keys replaced by entries
  std::string reference = {};                     // the "model" to set; empty for none
  bool add_permission = false;
};

// Replaces the owned keys of the document's "provider" object by the entries and sets
// "model"; writes the document only when either changed.
void MergeProviders(projFS& fs, Json doc, const Merge& m) {
  const auto found = doc.find("provider");
  // A "provider" that is missing or not an object counts as empty, and is replaced if the document
  // gets written.
  Json providers = found != doc.end() && found->is_object() ? *found : Json::object();
  // Taken before the owned keys go. Sorting matters: erasing and adding again can move members,
  // which must not look like a change.
  const std::string before = SortedCompact(providers);
  // Erasing all owned keys first also drops entries whose provider has since left the store; the
  // user's keys are not matched and stay.
  EraseKeys(providers, m.owned);
  for (const auto& [key, entry] : m.entries.items()) providers[key] = entry;
  // Only the providers and the model decide: an added "$schema" or a missing "permission" does not
  // cause a write by itself.
  if (SortedCompact(providers) == before && common::GetString(doc, "model") == m.reference) {
    return;
  }
  doc["provider"] = std::move(providers);
  // A user's own choice, such as "bash" set to "ask", is therefore kept whole.
  if (m.add_permission && !doc.contains("permission")) doc["permission"] = KiloPermissions();
  if (!m.reference.empty()) doc["model"] = m.reference;
  // The entries carry API keys, hence the owner-only write.
  fs.WriteSecret(m.rel, SortedFile(doc));
}

// Drops the "pn-" providers and a "pn-" model of a Kilo Code or OpenCode document.
void CleanOwnedEntries(projFS& fs, std::string_view rel) {
  auto doc = ReadJsonObject(fs, rel);
  if (!doc) return;
  bool removed = false;
  if (const auto p = doc->find("provider"); p != doc->end() && p->is_object()) {
    // Matches the prefix only, so "anthropic", "openai" and "google" entries stay in the document.
    removed = EraseKeys(*p, IsOwnKey);
  }
  // The reference begins with the entry key, so the prefix test works on it too:
  // "pn-acme/acme-pro" goes, "mine/x" stays. The is_string test must come first, as get_ref throws
  // on another type.
  if (const auto m = doc->find("model");
      m != doc->end() && m->is_string() && IsOwnKey(m->get_ref<const std::string&>())) {
    doc->erase("model");
    removed = true;
  }
  // The file may hold the user's own keys as well.
  if (removed) fs.WriteSecret(rel, SortedFile(*doc));
}

// Anything of an unexpected shape, such as a plain string or an object with a numeric "key",
// counts as the user's and is kept.
bool IsOwnQoderModel(const Json& item) {
  if (!item.is_object()) return false;
  const auto key = item.find("key");
  return key != item.end() && key->is_string() && IsOwnKey(key->get_ref<const std::string&>());
}

// Makes the log tag: kind "kilocode" with topic "0123456789abcdef" gives "kilocode:01234567". A
// shorter id is used whole, since substr stops at the end.
std::string TopicTag(std::string_view kind, std::string_view topic_id) {
  if (topic_id.empty()) return std::string(kind);
  return fmt::format("{}:{}", kind, topic_id.substr(0, 8));
}

}  // namespace

void writeKilocodeConfig(projFS& fs, std::string_view model_id, std::string_view provider_id,
                         const modelcfg::Store& store) {
  Json doc = ReadJsonObject(fs, kKiloPath).value_or(Json::object());
  // Here the three built-in keys are owned as well as the prefixed ones, so an "openai" entry is
  // replaced, or dropped when that provider is no longer eligible.
  Merge m{.rel = kKiloPath,
          .entries = KiloEntries(EligibleProviders(store)),
          .owned = [](std::string_view key) { return IsOwnKey(key) || IsKiloBuiltinKey(key); },
          .add_permission = true};
  if (!model_id.empty() && !provider_id.empty()) {
    const std::string key = KiloEntryKey(provider_id);
    // Model "gpt-4o" of "openai" becomes "openai/gpt-4o". A provider that got no entry cannot be
    // referred to, so the bare model id is set instead.
    m.reference =
        m.entries.contains(key) ? fmt::format("{}/{}", key, model_id) : std::string(model_id);
  }
  MergeProviders(fs, std::move(doc), m);
}

void writeOpenCodeConfig(projFS& fs, std::string_view model_id, std::string_view provider_id,
                         const modelcfg::Store& store) {
  Json doc = ReadJsonObject(fs, kOpenCodePath).value_or(Json::object());
  if (!doc.contains("$schema")) doc["$schema"] = kOpenCodeSchema;
  Merge m{.rel = kOpenCodePath, .entries = Json::object(), .owned = IsOwnKey};
  for (const auto& p : EligibleProviders(store)) {
    if (!p.host.empty()) m.entries[std::string(kOwnPrefix) + p.id] = OpenCodeEntry(p);
  }
  const std::string key = std::string(kOwnPrefix) + std::string(provider_id);
  // Without an entry for the provider the reference stays empty and "model" is left as it is;
  // there is no bare-id fallback as for Kilo Code.
  if (!model_id.empty() && !provider_id.empty() && m.entries.contains(key)) {
    m.reference = fmt::format("{}/{}", key, model_id);
  }
  MergeProviders(fs, std::move(doc), m);
}

// Generates the file from scratch without reading the old one. Each early return leaves an
// existing file in place; only writeToolConfigs removes it.
void writeCodbuddyModelsJSON(projFS& fs, std::string_view model_id, std::string_view provider_id,
                             const modelcfg::Store& store) {
  if (provider_id.empty()) {
    common::Log("codebuddy", "skip models.json: no providerID for model={}", model_id);
    return;
  }
  const auto p = store.GetProviderByID(provider_id);
  if (!p.found || p.models.empty()) {
    common::Log("codebuddy", "provider {} not found or has no models", provider_id);
    return;
  }
  if (p.host.empty()) {
    common::Log("codebuddy", "skip provider {}: no OpenAI host (DefaultHost empty)", provider_id);
    return;
  }
  // Logs the length of the key, never its text.
  common::Log("codebuddy",
              "writing models.json: provider={} model={} host={} apiKey={} chars, {} models",
              provider_id, model_id, p.host, p.api_key.size(), p.models.size());

  // Puts the chosen model first and the rest after it in list order. The pointers refer into
  // p.models, so p must outlive them.
  std::vector<const ModelInfo*> ordered;
  const auto chosen = std::find_if(p.models.begin(), p.models.end(),
                                   [&](const ModelInfo& m) { return m.ID == model_id; });
  if (chosen != p.models.end()) ordered.push_back(&*chosen);
  for (auto it = p.models.begin(); it != p.models.end(); ++it) {
    // When the chosen model is not listed, chosen equals end() and nothing is skipped.
    if (it != chosen) ordered.push_back(&*it);
  }

  // Trailing slashes go first, so a host ending in "/v1/" yields "/v1/chat/completions" without a
  // double slash.
  std::string url = p.host;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/chat/completions";
  Json models = Json::array();
  Json ids = Json::array();
  for (const ModelInfo* m : ordered) {
    Json entry = Json::object();
    entry["id"] = m->ID;
    common::SetIfNotEmpty(entry, "apiKey", p.api_key);
    common::SetIfNotEmpty(entry, "url", url);
    if (HasTag(*m, "tools")) entry["supportsToolCall"] = true;
    if (HasTag(*m, "vision")) entry["supportsImages"] = true;
    models.push_back(std::move(entry));
    ids.push_back(m->ID);
  }
  Json doc = Json::object();
  doc["models"] = std::move(models);
  doc["availableModels"] = std::move(ids);
  // Dumped without Sorted, so "models" stays ahead of "availableModels", in the order they were
  // set.
  fs.WriteSecret(kCodeBuddyPath, common::Dump(doc, kFileForm));
}

void writeOrvaneConfig(projFS& fs, std::string_view model_id, std::string_view provider_id,
                       const modelcfg::Store& store) {
  if (model_id.empty() || provider_id.empty()) {
    common::Log("orvane", "skip config.toml: 未选模型/供应商 (model={} provider={})",
                common::Quote(model_id), common::Quote(provider_id));
    // A file from an earlier start would otherwise keep naming a model that is no longer chosen.
    fs.Remove(kOrvanePath);
    return;
  }
  const auto endpoints = store.GetProviderConfigByID(provider_id);
  // The resolved protocol decides both the "type" text and which of the provider's two addresses
  // is used.
  const bool anthropic = modelcfg::resolveApiType(store, provider_id) == "anthropic";
  const std::string type = anthropic ? "anthropic" : "openai_chat";
  const std::string base = TrimSpace(anthropic ? endpoints.anthropic_host : endpoints.host);
  if (base.empty()) {
    common::Log("orvane", "skip config.toml: 供应商 {} 在 {} 协议下无接入地址", provider_id, type);
    return;
  }
  const auto lookup = store.GetProviderByID(provider_id);
  std::string label = TrimSpace(lookup.provider.Name);
  if (label.empty()) label = provider_id;

  // The chosen model leads the list even if the provider does not list it, and is skipped in the
  // loop so that it does not appear twice.
  std::vector<std::string> available{std::string(model_id)};
  for (const auto& m : lookup.models) {
    if (m.ID != model_id) available.push_back(m.ID);
  }
  std::vector<orvaneModelCtx> contexts;
  for (const auto& id : available) {
    // The last listing of an id counts, as a later entry replaces an earlier one.
    const auto it = std::find_if(lookup.models.rbegin(), lookup.models.rend(),
                                 [&](const ModelInfo& m) { return m.ID == id; });
    // An unlisted model or one with length 0 gets no [[models]] table; a length of 2 units is
    // passed on as 2048 tokens.
    if (it != lookup.models.rend() && it->ContextLen > 0) {
      contexts.push_back({id, it->ContextLen * kTokensPerUnit});
    }
  }
  const std::string text = buildOrvaneConfigTOML(provider_id, label, type, base, endpoints.api_key,
                                                 model_id, available, contexts);
  try {
    // The same input gives the same text, so a repeated start ends here without a write.
    if (fs.Read(kOrvanePath) == text) return;
  } catch (const std::exception&) {
    // Absent or unreadable: written below.
  }
  fs.WriteSecret(kOrvanePath, text);
}

void clearQoderConfig(projFS& fs) {
  auto doc = ReadJsonObject(fs, kQoderPath);
  if (!doc) return;
  bool removed = false;
  if (const auto mc = doc->find("modelConfigs"); mc != doc->end() && mc->is_object()) {
    if (const auto list = mc->find("customModels"); list != mc->end() && list->is_array()) {
      // The list is rebuilt rather than erased from, which keeps the user's items in their order.
      Json kept = Json::array();
      for (const auto& item : *list) {
        if (IsOwnQoderModel(item)) {
          removed = true;
        } else {
          kept.push_back(item);
        }
      }
      if (removed) *list = std::move(kept);
    }
  }
  if (const auto model = doc->find("model"); model != doc->end() && model->is_object()) {
    const auto name = model->find("name");
    if (name != model->end() && name->is_string() &&
        IsOwnKey(name->get_ref<const std::string&>())) {
      // Only the name goes; the "model" object stays with its other members, or empty.
      model->erase("name");
      removed = true;
    }
  }
  if (removed) fs.Write(kQoderPath, SortedFile(*doc));
}

void cleanupStaleToolConfigs(projFS& fs, std::string_view work_dir, std::string_view tool_kind,
                             std::string_view model_id) noexcept {
  const ToolKind current = ParseKind(tool_kind);
  const bool chosen = !model_id.empty();
  // A file survives only if it belongs to the current tool and a model is chosen; without a model
  // the current tool's file is cleaned too.
  const auto keeps = [&](ToolKind kind) { return current == kind && chosen; };
  // Guards each step separately, so one unparsable file does not stop the later steps and no
  // std::exception from a step leaves this noexcept function.
  const auto quietly = [](auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      common::Log("toolconfig", "cleanup: {}", e.what());
    }
  };
  if (!keeps(ToolKind::kClaudeCode) && !work_dir.empty()) {
    quietly([&] {
      const auto path = std::filesystem::path(project::LocalPendrelDir(work_dir)) / "lproc" /
                        "pendrel-settings.json";
      std::error_code ec;
      // The error_code overload does not throw on a file system error, and a missing file is no
      // error at all.
      std::filesystem::remove(path, ec);
    });
  }
  // The chosen model is not asked for here, because writeToolConfigs has already removed this file
  // when the model is empty.
  if (current != ToolKind::kCodeBuddy) quietly([&] { fs.Remove(kCodeBuddyPath); });
  if (!keeps(ToolKind::kOrvane)) quietly([&] { fs.Remove(kOrvanePath); });
  if (!keeps(ToolKind::kQoder)) quietly([&] { clearQoderConfig(fs); });
  if (!keeps(ToolKind::kKilo)) quietly([&] { CleanOwnedEntries(fs, kKiloPath); });
  if (!keeps(ToolKind::kOpenCode)) quietly([&] { CleanOwnedEntries(fs, kOpenCodePath); });
}

void writeToolConfigs(projFS& fs, std::string_view work_dir, std::string_view tool_kind,
                      std::string_view model_id, std::string_view provider_id,
                      const modelcfg::Store& store, std::string_view topic_id) {
  // Works for the Kilo Code, OpenCode and Orvane writers because they share one signature. A
  // failure is logged and the start goes on to the clean-up.
  const auto logged = [&](auto&& write) {
    try {
      write(fs, model_id, provider_id, store);
    } catch (const std::exception& e) {
      common::Log(TopicTag(tool_kind, topic_id), "write config error: {}", e.what());
    }
  };
  switch (ParseKind(tool_kind)) {
    case ToolKind::kCodeBuddy:
      try {
        if (model_id.empty()) {
          fs.Remove(kCodeBuddyPath);
        } else {
          writeCodbuddyModelsJSON(fs, model_id, provider_id, store);
        }
      } catch (const std::exception&) {
        // The tool starts without the file; nothing else depends on it.
      }
      break;
    case ToolKind::kKilo:
      logged(writeKilocodeConfig);
      break;
    case ToolKind::kOpenCode:
      logged(writeOpenCodeConfig);
      break;
    case ToolKind::kQoder:
      try {
        clearQoderConfig(fs);
      } catch (const std::exception& e) {
        // Leaves the function, so the clean-up below is not reached.
        throw common::Error::Wrap("清理 Qoder 旧模型配置失败", e);
      }
      break;
    case ToolKind::kOrvane:
      logged(writeOrvaneConfig);
      break;
    default:
      break;
  }
  // Must follow the writers: with no model chosen it also covers the current kind and takes out
  // "pn-" entries the Kilo Code or OpenCode writer has just written.
  cleanupStaleToolConfigs(fs, work_dir, tool_kind, model_id);
}

std::string tomlString(std::string_view text) {
  // Repaired before escaping, so the loop can pass on bytes of multi-byte characters one at a
  // time.
  const std::string valid = common::SanitizeUtf8(text);
  std::string out = "\"";
  for (const char ch : valid) {
    // Without the cast, a signed char would make every byte from 0x80 up negative, and the "below
    // 0x20" test would escape parts of ordinary UTF-8 text.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string tomlStringArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += tomlString(items[i]);
  }
  out += ']';
  return out;
}

namespace {

// How to add the two optional model sections; kept as comments so the file works as is.
constexpr std::string_view kOptionalSections =
    "\n"
    "# ===== 识图模型 vision_model：describe_image 工具用（支持多图 / URL 对比）=====\n"
    "# 不配置此节则不注册 describe_image 工具；provider "
    "留空表示使用默认供应商（default_provider）。\n"
    "# 注意：本文件会被 Pendrel 覆盖，需要长期保留的配置请写到用户级 ~/.orvane/config.toml。\n"
    "# [vision_model]\n"
    "# provider = \"\"\n"
    "# model = \"你的视觉模型名\"\n"
    "# max_bytes = 5242880  # 单张图片的字节上限，默认 5 MB\n"
    "# 回退：视觉模型调用失败或返回空内容时，按顺序尝试下一个模型；\n"
    "#   只写模型名表示使用 vision_model 的供应商，\"供应商/模型\" 表示跨供应商，\"[main_model]\" "
    "表示主模型；\n"
    "#   主模型总会自动追加在最后作为兜底（不会重复）。\n"
    "# fallback_models = [\"你的视觉模型名\"]\n"
    "\n"
    "# ===== 摘要模型 summary_model：记忆提取 / 上下文压缩 / summarize_file / explore 子代理用 "
    "=====\n"
    "# 用于记忆提取、自动压缩与分类，建议选择便宜、快速的模型；provider 留空表示使用默认供应商。\n"
    "# [summary_model]\n"
    "# provider = \"\"\n"
    "# model = \"你的摘要模型名\"\n"
    "# thinking = false\n"
    "# 回退：仅在对话或流式调用出错时按顺序切换到下一个模型；\n"
    "#   只写模型名表示使用 summary_model 的供应商，\"供应商/模型\" 表示跨供应商，\"[main_model]\" "
    "表示主模型；\n"
    "#   主模型总会自动追加在最后作为兜底（不会重复）。\n"
    "# fallback_models = [\"你的摘要模型名\"]\n";

}  // namespace

std::string buildOrvaneConfigTOML(std::string_view provider_id, std::string_view label,
                                  std::string_view provider_type, std::string_view base_url,
                                  std::string_view api_key, std::string_view model_id,
                                  const std::vector<std::string>& available_models,
                                  const std::vector<orvaneModelCtx>& contexts) {
  // Used twice, under [agent] and in the provider's table, so both lists always agree.
  const std::string available = tomlStringArray(available_models);
  std::string out;
  out +=
      "# 本文件由 Pendrel 自动生成：托管默认主模型（default_model）+ "
      "该供应商模型列表（models）。\n";
  out += "# 需要额外供应商请放用户级 ~/.orvane，不要在此手改（会被覆盖）。\n";
  out += "\n";
  out += "[agent]\n";
  out += "default_provider = " + tomlString(provider_id) + "\n";
  out += "default_model    = " + tomlString(model_id) + "\n";
  out += "available_models = " + available + "\n";
  out += "\n";
  out += "[[providers]]\n";
  out += "name     = " + tomlString(provider_id) + "\n";
  out += "label    = " + tomlString(label) + "\n";
  out += "type     = " + tomlString(provider_type) + "\n";
  out += "base_url = " + tomlString(base_url) + "\n";
  out += "api_key  = " + tomlString(api_key) + "\n";
  out += "models   = " + available + "\n";
  // These are top-level [[models]] tables, separate from the "models" list inside [[providers]];
  // each names its provider so the two can be matched.
  for (const auto& ctx : contexts) {
    out += "\n[[models]]\n";
    out += "name           = " + tomlString(ctx.ID) + "\n";
    out += "provider       = " + tomlString(provider_id) + "\n";
    // Written bare, as a TOML integer; quoting it would make it a string.
    out += fmt::format("context_window = {}\n", ctx.ContextWindow);
  }
  // Can follow any table, since each of its lines is blank or a comment and so adds no key to the
  // table before it.
  out += kOptionalSections;
  return out;
}

}  // namespace pendrel::toolkind
