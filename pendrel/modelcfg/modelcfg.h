#pragma once
// The model providers the desktop program knows and the user's settings for them.
//
// Two files in the data directory: providers_builtin.json (the built-in rows, brought up
// to date with the shipped table at every start) and providers_user.json (the user's
// per-provider settings and custom providers). Keys are clear in memory and stored
// protected in the user file (platform::ProtectSecret).
//
// Store: one reader-writer lock; every operation is safe from any thread and hands out
// copies. Lookups never fail (not found is an empty result); mutators throw common::Error
// when the file cannot be written, and the change then stays in memory.
//
//   auto store = modelcfg::NewStore(data_dir);
//   auto p = store->GetProviderByID("deepseek");
//   if (p.found) use(p.host, p.api_key, p.models);

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace pendrel::modelcfg {

// One model of a provider. ContextLen and OutputLen are in units of 1,024 tokens.
struct ModelInfo {
  std::string ID;                 // "id"
  std::string DisplayName;        // "displayName", left out when empty
  std::string ModelType;          // "modelType", left out when empty ("embedding", "rerank")
  std::int64_t ContextLen = 0;    // "contextLen"
  std::int64_t OutputLen = 0;     // "outputLen"
  std::vector<std::string> Tags;  // "tags"; written as null when empty
  bool operator==(const ModelInfo&) const = default;
};

struct Provider {
  std::string ID;                    // "id"
  std::string Name;                  // "name"
  std::string Description;           // "description"
  std::string Icon;                  // "icon"
  std::string Color;                 // "color"
  std::string DefaultHost;           // "defaultHost"
  std::string DefaultAnthropicHost;  // "defaultAnthropicHost", left out when empty
  std::string DefaultResponsesHost;  // "defaultResponsesHost", left out when empty
  std::string DocsURL;               // "docsUrl"
  std::string ApiType;               // "apiType"
  std::vector<ModelInfo> Models;     // "models"; written as null when empty
  bool IsCustom = false;             // "isCustom"
  bool operator==(const Provider&) const = default;
};

struct UserProviderConfig {
  std::string ProviderID;         // "providerId"
  std::string APIKey;             // "apiKey" (clear in memory, protected in the file)
  std::string Host;               // "host"
  std::string AnthropicHost;      // "anthropicHost", left out when empty
  std::string ResponsesHost;      // "responsesHost", left out when empty
  std::string ApiType;            // "apiType"
  std::vector<ModelInfo> Models;  // "models"; written as null when empty
  bool HasModels = false;         // "hasModels"
  bool operator==(const UserProviderConfig&) const = default;
};

// The whole of providers_user.json.
struct UserConfig {
  std::vector<UserProviderConfig> ProviderConfigs;  // "providerConfigs"
  std::vector<Provider> CustomProviders;            // "customProviders"
  bool operator==(const UserConfig&) const = default;
};

// Reading accepts null, an absent key or [] for every list; a value of the wrong type
// for one key is skipped (the key keeps its default) and the rest is still read.
void to_json(common::Json& j, const ModelInfo& v);
void from_json(const common::Json& j, ModelInfo& v);
void to_json(common::Json& j, const Provider& v);
void from_json(const common::Json& j, Provider& v);
void to_json(common::Json& j, const UserProviderConfig& v);
void from_json(const common::Json& j, UserProviderConfig& v);
void to_json(common::Json& j, const UserConfig& v);
void from_json(const common::Json& j, UserConfig& v);

// The strict reading of providers_builtin.json: false when the document is neither null
// nor an array of provider objects, or when any value in it has the wrong type.
[[nodiscard]] bool ReadProviderList(const common::Json& j, std::vector<Provider>& out);

// Public API addresses that the tool configuration writers compare with exactly.
inline constexpr std::string_view kOpenAIHost = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicHost = "https://api.anthropic.com";

// The 23 built-in providers, a new list on every call.
std::vector<Provider> defaultProviders();

// Result of the lookups by provider id and by model id.
struct ProviderLookup {
  Provider provider;              // the row as stored (user settings not applied)
  std::vector<ModelInfo> models;  // effective models (the user's list when hasModels)
  std::string host;               // the user's host, else the row's defaultHost
  std::string api_key;            // the user's key, else empty
  bool found = false;
};

// (host, Anthropic host, API key) of a provider.
struct ProviderEndpoints {
  std::string host;
  std::string anthropic_host;
  std::string api_key;
  bool operator==(const ProviderEndpoints&) const = default;
};

class Store {
 public:
  // Use NewStore.
  explicit Store(std::filesystem::path data_dir);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  [[nodiscard]] std::vector<Provider> GetAllProviders() const;
  [[nodiscard]] std::optional<UserProviderConfig> GetUserConfig(std::string_view provider_id) const;
  void SaveUserProviderConfig(const UserProviderConfig& cfg);
  void AddCustomProvider(Provider p);
  void UpsertCustomProvider(Provider p);
  void DeleteCustomProvider(std::string_view provider_id);
  void DeleteUserProviderConfig(std::string_view provider_id);
  [[nodiscard]] std::vector<ModelInfo> GetBuiltinModels(std::string_view provider_id) const;
  [[nodiscard]] ProviderLookup GetProviderByID(std::string_view provider_id) const;
  [[nodiscard]] ProviderLookup ProviderForModel(std::string_view model_id) const;
  [[nodiscard]] ProviderEndpoints GetProviderConfigByID(std::string_view provider_id) const;
  [[nodiscard]] ProviderEndpoints GetProviderConfigForModel(std::string_view model_id) const;
  [[nodiscard]] std::string GetResponsesHostByID(std::string_view provider_id) const;
  // Empty for an empty id, else resolveApiType.
  [[nodiscard]] std::string ResolveApiType(std::string_view provider_id) const;

  const std::filesystem::path& BuiltinPath() const { return builtin_path_; }
  const std::filesystem::path& UserPath() const { return user_path_; }

 private:
  friend std::shared_ptr<Store> NewStore(const std::filesystem::path& data_dir);
  friend std::string resolveHost(const Store& store, std::string_view provider_id);
  friend std::string resolveApiType(const Store& store, std::string_view provider_id);
  void loadBuiltin();
  void loadUser();
  void unprotectKeys();
  bool migrateUserHosts();
  void saveUser() const;  // under the exclusive lock; throws common::Error
  // Under the exclusive lock: applies change to the user configuration and saves it; when
  // the save throws, the configuration is put back as it was before change.
  template <typename Change>
  void changeUser(Change change);
  void saveBuiltin() const;
  // The helpers below run under the lock, shared or exclusive.
  const Provider* findProvider(std::string_view id) const;  // search order
  const Provider* findRow(const std::vector<Provider>& rows, std::string_view id) const;
  const UserProviderConfig* firstUserEntry(std::string_view id) const;
  const Provider* providerOfModel(std::string_view model_id) const;
  ProviderLookup lookup(const Provider& row) const;
  ProviderEndpoints endpoints(const Provider& row) const;

  mutable std::shared_mutex mu_;
  std::filesystem::path data_dir_;
  std::filesystem::path builtin_path_;
  std::filesystem::path user_path_;
  std::vector<Provider> builtin_;
  UserConfig user_;
  // Stored keys of providers whose protected value could not be unprotected here (a file
  // from another account): written back as they were until the user sets a new key.
  std::map<std::string, std::string, std::less<>> undecodable_keys_;
};

// Creates the data directory when missing, loads and merges both files. Never fails.
std::shared_ptr<Store> NewStore(const std::filesystem::path& data_dir);

// The user's host when set, else the built-in row's defaultHost, else the custom one's.
std::string resolveHost(const Store& store, std::string_view provider_id);
// The user's apiType when set, else the built-in row's (even empty), else the custom
// provider's (even empty), else "openai".
std::string resolveApiType(const Store& store, std::string_view provider_id);

}  // namespace pendrel::modelcfg
