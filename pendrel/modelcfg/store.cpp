/*
 * Holds the built-in provider table and the user's settings in memory, backs them with two JSON
 * files in the data folder, and answers look-ups by merging both. NewStore loads the built-in file
 * and then the user file before anyone else can reach the store. After that a mutator takes mu_
 * exclusively and changes user_ through changeUser, which saves and rolls back on failure, while
 * look-ups take mu_ shared and return copies. The find helpers return pointers into the lists and
 * expect the caller to hold the lock. Keys are clear in user_ and protected in the file; one that
 * cannot be unprotected waits in undecodable_keys_ and is written back unchanged.
 */
#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include "common/error.h"
#include "common/fileio.h"
#include "common/json.h"
#include "common/log.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/platform/secret.h"

namespace pendrel::modelcfg {
namespace {

namespace fs = std::filesystem;
using common::Json;

constexpr std::string_view kLogTag = "modelcfg";
constexpr std::string_view kBuiltinFile = "providers_builtin.json";
constexpr std::string_view kUserFile = "providers_user.json";
// The one provider whose Anthropic endpoints migrateUserHosts moves out of Host.
constexpr std::string_view kAliyunId = "aliyun";
constexpr mode_t kDirMode = 0755;
constexpr mode_t kBuiltinMode = 0644;
// The user file holds API keys: owner only.
constexpr mode_t kUserMode = 0600;

// Endpoints of older versions and what replaces them.
const std::map<std::string_view, std::string_view>& ReplacedHosts() {
  // Built at the first call. The views point at string literals, so they stay valid. A host has to
  // match in full; with a trailing slash added it is not replaced.
  static const std::map<std::string_view, std::string_view> table = {
      {"https://dashscope.aliyuncs.com/api/v2/apps/claude-code-proxy",
       "https://dashscope.aliyuncs.com/compatible-mode/v1"},
  };
  return table;
}

// DashScope's Anthropic-compatible endpoints, which belong in anthropicHost.
constexpr std::string_view kAliyunAnthropicHosts[] = {
    "https://dashscope.aliyuncs.com/apps/anthropic",
    "https://dashscope-intl.aliyuncs.com/apps/anthropic",
};

// The comparison is exact, so "GPT-4O" does not match "gpt-4o".
bool HasModel(const std::vector<ModelInfo>& models, std::string_view id) {
  return std::any_of(models.begin(), models.end(), [&](const ModelInfo& m) { return m.ID == id; });
}

// Refreshes the descriptive and endpoint fields of known rows from the table and appends
// the rows the file lacks. Names and model lists stay as stored. True when anything changed.
bool MigrateBuiltins(std::vector<Provider>& rows, const std::vector<Provider>& table) {
  // The index holds views and pointers into the table, which therefore must not change while it is
  // in use.
  std::unordered_map<std::string_view, const Provider*> by_id;
  for (const Provider& t : table) by_id.emplace(t.ID, &t);
  bool changed = false;
  // Writes a field only when it differs, so that an up-to-date file reports no change and is not
  // rewritten.
  const auto refresh = [&changed](std::string& field, const std::string& want) {
    if (field == want) return;
    field = want;
    changed = true;
  };
  for (Provider& row : rows) {
    const auto it = by_id.find(row.ID);
    // A row whose id the table does not know stays as it is and keeps its place.
    if (it == by_id.end()) continue;
    const Provider& t = *it->second;
    refresh(row.DefaultHost, t.DefaultHost);
    refresh(row.DefaultAnthropicHost, t.DefaultAnthropicHost);
    refresh(row.DefaultResponsesHost, t.DefaultResponsesHost);
    refresh(row.ApiType, t.ApiType);
    refresh(row.Description, t.Description);
    refresh(row.DocsURL, t.DocsURL);
    refresh(row.Icon, t.Icon);
    refresh(row.Color, t.Color);
  }
  // The search covers just the rows that came from the file. The end is computed anew in each
  // pass, because push_back can move the vector and invalidate iterators.
  const std::size_t stored = rows.size();
  for (const Provider& t : table) {
    const auto end = rows.begin() + static_cast<std::ptrdiff_t>(stored);
    if (std::none_of(rows.begin(), end, [&](const Provider& r) { return r.ID == t.ID; })) {
      rows.push_back(t);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

// The paths are built from data_dir_, not from the argument that was moved away, so data_dir_ has
// to be declared before them in the class.
Store::Store(fs::path data_dir)
    : data_dir_(std::move(data_dir)),
      builtin_path_(data_dir_ / kBuiltinFile),
      user_path_(data_dir_ / kUserFile) {}

// A folder that cannot be made is logged and the store is still returned, working from memory.
std::shared_ptr<Store> NewStore(const fs::path& data_dir) {
  try {
    common::MakeDirs(data_dir, kDirMode);
  } catch (const std::exception& e) {
    common::Log(kLogTag, "{}", e.what());  // the writes below fail and say so as well
  }
  std::shared_ptr<Store> store(new Store(data_dir));
  // Nothing else can reach the store yet: no lock.
  store->loadBuiltin();
  store->loadUser();
  return store;
}

// A missing file is created from the built-in table, a file of the wrong shape is left alone while
// the table is used, and a valid one is merged with the table. A failed write is logged and does
// not stop the start, as the rows in memory are complete.
void Store::loadBuiltin() {
  std::string text;
  bool exists = false;
  try {
    exists = common::ReadFileIfExists(builtin_path_, text);
  } catch (const std::exception& e) {
    common::Log(kLogTag, "{}", e.what());
  }
  if (!exists) {
    builtin_ = defaultProviders();
    try {
      saveBuiltin();
    } catch (const std::exception& e) {
      common::Log(kLogTag, "{}", e.what());
    }
    return;
  }
  // Text that does not parse throws, and JSON of another shape makes ReadProviderList return false
  // or throw. Each way valid stays false.
  bool valid = false;
  try {
    valid = ReadProviderList(common::ParseJson(text), builtin_);
  } catch (const std::exception&) {
  }
  if (!valid) {
    common::Log(kLogTag, "{} is not a list of providers; using the built-in table",
                builtin_path_.string());
    // Replaces whatever the failed read left in builtin_. Nothing is saved here, so the user's
    // text stays on disk to be repaired.
    builtin_ = defaultProviders();
    return;
  }
  // Saving only after a real change keeps the inode and time of an up-to-date file.
  if (!MigrateBuiltins(builtin_, defaultProviders())) return;
  try {
    saveBuiltin();
  } catch (const std::exception& e) {
    common::Log(kLogTag, "{}", e.what());
  }
}

// The steps depend on their order: keys are unprotected before the migration can save, because
// saveUser expects clear keys in user_. Without a user file the settings stay empty and none is
// created.
void Store::loadUser() {
  std::string text;
  try {
    if (!common::ReadFileIfExists(user_path_, text)) return;
  } catch (const std::exception& e) {
    common::Log(kLogTag, "{}", e.what());
    return;
  }
  Json doc;
  try {
    doc = common::ParseJson(text);
  } catch (const std::exception&) {
    // The parser's message quotes the text it read, which may be a key: not logged.
    try {
      // Moved to another name because the next saveUser would otherwise write over the user's
      // text.
      const fs::path aside = common::SetAsideCorrupt(user_path_);
      common::Log(kLogTag, "{} is not valid JSON; set aside as {}", user_path_.string(),
                  aside.string());
    } catch (const std::exception& e) {
      common::Log(kLogTag, "{} is not valid JSON: {}", user_path_.string(), e.what());
    }
    return;
  }
  from_json(doc, user_);
  unprotectKeys();
  // A moved host is the one reason to write during loading. Clear keys of an older file stay there
  // until the next save, which protects them.
  if (!migrateUserHosts()) return;
  try {
    saveUser();
  } catch (const std::exception& e) {
    common::Log(kLogTag, "{}", e.what());
  }
}

// Afterwards each APIKey is either clear or empty. Protected text never stays in user_, where a
// look-up would hand it out as a key.
void Store::unprotectKeys() {
  for (UserProviderConfig& e : user_.ProviderConfigs) {
    if (!platform::IsProtectedSecret(e.APIKey)) continue;  // an older file's clear key
    // Stays empty both when UnprotectSecret gives no value and when it throws, so both end in
    // keeping the stored text.
    std::optional<std::string> clear;
    try {
      clear = platform::UnprotectSecret(data_dir_, e.APIKey);
    } catch (const std::exception& err) {
      common::Log(kLogTag, "{}", err.what());
    }
    if (clear) {
      e.APIKey = std::move(*clear);
      continue;
    }
    common::Log(kLogTag,
                "provider {}: the stored API key cannot be unprotected here; kept as stored",
                e.ProviderID);
    // Held apart so that look-ups report no key while saveUser can still write the original text.
    // The clear() afterwards gives the moved-from string a definite empty value.
    undecodable_keys_.emplace(e.ProviderID, std::move(e.APIKey));
    e.APIKey.clear();
  }
}

// The first step applies to any provider, the second to aliyun alone. A host replaced by the first
// step ends in "/compatible-mode/v1", which is not in the Anthropic list, so it stays in Host.
bool Store::migrateUserHosts() {
  bool changed = false;
  for (UserProviderConfig& e : user_.ProviderConfigs) {
    if (const auto it = ReplacedHosts().find(e.Host); it != ReplacedHosts().end()) {
      e.Host = it->second;
      changed = true;
    }
    if (e.ProviderID != kAliyunId ||
        std::find(std::begin(kAliyunAnthropicHosts), std::end(kAliyunAnthropicHosts), e.Host) ==
            std::end(kAliyunAnthropicHosts)) {
      continue;
    }
    if (e.AnthropicHost.empty()) e.AnthropicHost = e.Host;
    e.Host.clear();
    changed = true;
  }
  return changed;
}

// Works on a copy, so user_ keeps its clear keys for look-ups. Errors pass to the caller, which
// either rolls back or logs them.
void Store::saveUser() const {
  UserConfig out = user_;
  for (UserProviderConfig& e : out.ProviderConfigs) {
    if (!e.APIKey.empty()) {
      // A key in user_ goes first; the held text fills in only where the entry has none.
      e.APIKey = platform::ProtectSecret(data_dir_, e.APIKey);
    } else if (const auto it = undecodable_keys_.find(e.ProviderID);
               it != undecodable_keys_.end()) {
      e.APIKey = it->second;
    }
  }
  common::WriteFileAtomic(user_path_, common::DumpPretty(Json(out)), kUserMode);
}

void Store::saveBuiltin() const {
  common::WriteFileAtomic(builtin_path_, common::DumpPretty(Json(builtin_)), kBuiltinMode);
}

// --- mutators: exclusive lock held across the write ---

template <typename Change>
void Store::changeUser(Change change) {
  // The caller holds mu_ exclusively. Both members are copied because one change can touch both:
  // saving a new key replaces the entry and drops the held text, and a failed write must bring
  // back the two together.
  UserConfig user_before = user_;
  auto keys_before = undecodable_keys_;
  change();
  try {
    saveUser();
  } catch (...) {
    // A refused change must not be read, nor written by the next save.
    user_ = std::move(user_before);
    undecodable_keys_ = std::move(keys_before);
    throw;
  }
}

// Replaces the first entry of that provider as a whole, without merging fields. An empty APIKey
// thus removes a usable key, while a key that could not be unprotected stays held.
void Store::SaveUserProviderConfig(const UserProviderConfig& cfg) {
  std::unique_lock lock(mu_);
  changeUser([&] {
    auto& list = user_.ProviderConfigs;
    const auto it = std::find_if(list.begin(), list.end(), [&](const UserProviderConfig& e) {
      return e.ProviderID == cfg.ProviderID;
    });
    if (it != list.end()) {
      *it = cfg;
    } else {
      list.push_back(cfg);
    }
    // The new key supersedes the held text. If that stayed, a later entry with an empty key would
    // be saved with the old one.
    if (!cfg.APIKey.empty()) undecodable_keys_.erase(cfg.ProviderID);
  });
}

// Appends without looking for the id. A second row with the same id is stored, but look-ups by id
// find the first. IsCustom is set whatever the caller passed.
void Store::AddCustomProvider(Provider p) {
  std::unique_lock lock(mu_);
  p.IsCustom = true;
  changeUser([&] { user_.CustomProviders.push_back(std::move(p)); });
}

// Replaces the first custom row with this id in its place, or appends. A built-in row with the
// same id is not touched and still wins look-ups by id.
void Store::UpsertCustomProvider(Provider p) {
  std::unique_lock lock(mu_);
  p.IsCustom = true;
  changeUser([&] {
    auto& list = user_.CustomProviders;
    const auto it =
        std::find_if(list.begin(), list.end(), [&](const Provider& c) { return c.ID == p.ID; });
    if (it != list.end()) {
      *it = std::move(p);
    } else {
      list.push_back(std::move(p));
    }
  });
}

// Removes each custom row and each user entry with this id. A built-in row of the same id stays
// but loses its user settings too. An unknown id removes nothing, yet the file is still written.
void Store::DeleteCustomProvider(std::string_view provider_id) {
  std::unique_lock lock(mu_);
  changeUser([&] {
    std::erase_if(user_.CustomProviders, [&](const Provider& c) { return c.ID == provider_id; });
    std::erase_if(user_.ProviderConfigs,
                  [&](const UserProviderConfig& e) { return e.ProviderID == provider_id; });
    // Dropped too, or a later entry with this id and no key would be saved with the old text.
    if (const auto it = undecodable_keys_.find(provider_id); it != undecodable_keys_.end()) {
      undecodable_keys_.erase(it);
    }
  });
}

// The provider's row stays, so its default hosts, models and style apply again.
void Store::DeleteUserProviderConfig(std::string_view provider_id) {
  std::unique_lock lock(mu_);
  changeUser([&] {
    std::erase_if(user_.ProviderConfigs,
                  [&](const UserProviderConfig& e) { return e.ProviderID == provider_id; });
    if (const auto it = undecodable_keys_.find(provider_id); it != undecodable_keys_.end()) {
      undecodable_keys_.erase(it);
    }
  });
}

// --- lookups: shared lock ---

const Provider* Store::findRow(const std::vector<Provider>& rows, std::string_view id) const {
  const auto it =
      std::find_if(rows.begin(), rows.end(), [&](const Provider& p) { return p.ID == id; });
  return it == rows.end() ? nullptr : &*it;
}

// Built-in rows come first, so a custom row that reuses the id "openai" cannot be reached by id.
const Provider* Store::findProvider(std::string_view id) const {
  const Provider* row = findRow(builtin_, id);
  return row != nullptr ? row : findRow(user_.CustomProviders, id);
}

const UserProviderConfig* Store::firstUserEntry(std::string_view id) const {
  const auto& list = user_.ProviderConfigs;
  const auto it = std::find_if(list.begin(), list.end(),
                               [&](const UserProviderConfig& e) { return e.ProviderID == id; });
  return it == list.end() ? nullptr : &*it;
}

// Row order decides, built-in before custom, and within a row its own list counts as much as the
// user's. A model the user's list no longer has still finds its provider through the row's own
// list.
const Provider* Store::providerOfModel(std::string_view model_id) const {
  const auto user_lists_it = [&](const Provider& p) {
    return std::any_of(user_.ProviderConfigs.begin(), user_.ProviderConfigs.end(),
                       [&](const UserProviderConfig& e) {
                         // A list without HasModels is not in effect and must not match.
                         return e.ProviderID == p.ID && e.HasModels && HasModel(e.Models, model_id);
                       });
  };
  for (const auto* rows : {&builtin_, &user_.CustomProviders}) {
    for (const Provider& p : *rows) {
      if (HasModel(p.Models, model_id) || user_lists_it(p)) return &p;
    }
  }
  return nullptr;
}

// Models come from the first entry with HasModels, host and key from the first entry. If the id
// occurs twice these can be different entries.
ProviderLookup Store::lookup(const Provider& row) const {
  ProviderLookup r;
  r.provider = row;
  r.found = true;
  const auto& list = user_.ProviderConfigs;
  const auto own = std::find_if(list.begin(), list.end(), [&](const UserProviderConfig& e) {
    return e.ProviderID == row.ID && e.HasModels;
  });
  // HasModels decides, not the length: an empty list with the flag set replaces the row's models.
  r.models = own != list.end() ? own->Models : row.Models;
  const UserProviderConfig* first = firstUserEntry(row.ID);
  r.host = first != nullptr && !first->Host.empty() ? first->Host : row.DefaultHost;
  if (first != nullptr) r.api_key = first->APIKey;
  return r;
}

// Each host falls back to the row's default by itself, so a user can override one and keep the
// other. The key has no fallback.
ProviderEndpoints Store::endpoints(const Provider& row) const {
  const UserProviderConfig* first = firstUserEntry(row.ID);
  if (first == nullptr) return {row.DefaultHost, row.DefaultAnthropicHost, ""};
  return {first->Host.empty() ? row.DefaultHost : first->Host,
          first->AnthropicHost.empty() ? row.DefaultAnthropicHost : first->AnthropicHost,
          first->APIKey};
}

std::vector<Provider> Store::GetAllProviders() const {
  std::shared_lock lock(mu_);
  std::vector<Provider> all = builtin_;
  all.insert(all.end(), user_.CustomProviders.begin(), user_.CustomProviders.end());
  return all;
}

std::optional<UserProviderConfig> Store::GetUserConfig(std::string_view provider_id) const {
  std::shared_lock lock(mu_);
  const UserProviderConfig* e = firstUserEntry(provider_id);
  if (e == nullptr) return std::nullopt;
  return *e;
}

// Custom providers and the user's own lists are left out here; an id that is not built in gives an
// empty list.
std::vector<ModelInfo> Store::GetBuiltinModels(std::string_view provider_id) const {
  std::shared_lock lock(mu_);
  const Provider* row = findRow(builtin_, provider_id);
  return row != nullptr ? row->Models : std::vector<ModelInfo>{};
}

ProviderLookup Store::GetProviderByID(std::string_view provider_id) const {
  if (provider_id.empty()) return {};  // before the lock, so it never waits for a writer
  std::shared_lock lock(mu_);
  const Provider* row = findProvider(provider_id);
  return row != nullptr ? lookup(*row) : ProviderLookup{};
}

// Passes on the row that was found, not its id, so a custom row that shares a built-in id can be
// the answer here.
ProviderLookup Store::ProviderForModel(std::string_view model_id) const {
  std::shared_lock lock(mu_);
  const Provider* row = providerOfModel(model_id);
  return row != nullptr ? lookup(*row) : ProviderLookup{};
}

ProviderEndpoints Store::GetProviderConfigByID(std::string_view provider_id) const {
  if (provider_id.empty()) return {};
  std::shared_lock lock(mu_);
  const Provider* row = findProvider(provider_id);
  return row != nullptr ? endpoints(*row) : ProviderEndpoints{};
}

ProviderEndpoints Store::GetProviderConfigForModel(std::string_view model_id) const {
  std::shared_lock lock(mu_);
  const Provider* row = providerOfModel(model_id);
  return row != nullptr ? endpoints(*row) : ProviderEndpoints{};
}

// Takes the first non-empty value among the provider's entries, while the other hosts are read
// from the first entry alone. An id without a row gives an empty text even if the user has an
// entry for it.
std::string Store::GetResponsesHostByID(std::string_view provider_id) const {
  if (provider_id.empty()) return {};
  std::shared_lock lock(mu_);
  const Provider* row = findProvider(provider_id);
  if (row == nullptr) return {};
  for (const UserProviderConfig& e : user_.ProviderConfigs) {
    if (e.ProviderID == provider_id && !e.ResponsesHost.empty()) return e.ResponsesHost;
  }
  return row->DefaultResponsesHost;
}

// An empty id gives an empty text here, whereas the free function would answer "openai".
std::string Store::ResolveApiType(std::string_view provider_id) const {
  if (provider_id.empty()) return {};
  return resolveApiType(*this, provider_id);
}

// GetUserConfig releases its lock before the next one is taken. Taking the lock at the top would
// lock mu_ twice in one thread, which a shared mutex does not allow.
std::string resolveHost(const Store& store, std::string_view provider_id) {
  if (const auto cfg = store.GetUserConfig(provider_id); cfg && !cfg->Host.empty()) {
    return cfg->Host;
  }
  std::shared_lock lock(store.mu_);
  const Provider* row = store.findProvider(provider_id);
  return row != nullptr ? row->DefaultHost : std::string();
}

std::string resolveApiType(const Store& store, std::string_view provider_id) {
  if (const auto cfg = store.GetUserConfig(provider_id); cfg && !cfg->ApiType.empty()) {
    return cfg->ApiType;
  }
  std::shared_lock lock(store.mu_);
  const Provider* row = store.findProvider(provider_id);
  // An unknown provider counts as "openai", but a known row with an empty style gives an empty
  // text.
  return row != nullptr ? row->ApiType : std::string("openai");
}

}  // namespace pendrel::modelcfg
