/*
 * Turns the provider records into JSON and back. Writing goes through the to_json functions, which
 * decide for each key whether an empty value is left out, written as is or written as null.
 * Reading goes through the ReadRecord overloads, which fill a record key by key and note trouble
 * in one ok flag passed down through nested lists. The from_json functions drop that flag and so
 * read leniently, while ReadProviderList runs the same readers and refuses the document once the
 * flag is cleared.
 */
#include "pendrel/modelcfg/modelcfg.h"

#include <limits>

namespace pendrel::modelcfg {
namespace {

using common::Json;

// Reading follows the files' older readers: null leaves a scalar as it is and empties a
// list; a value of the wrong type is skipped and clears *ok, and reading goes on.
void Read(const Json& j, const char* key, std::string& out, bool& ok) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_string()) {
    out = it->get<std::string>();
  } else {
    ok = false;
  }
}

void Read(const Json& j, const char* key, bool& out, bool& ok) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_boolean()) {
    out = it->get<bool>();
  } else {
    ok = false;
  }
}

void Read(const Json& j, const char* key, std::int64_t& out, bool& ok) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // The unsigned test comes first because an unsigned number also counts as an integer in the next
  // branch. There 18446744073709551615 would be converted to a negative length; here it is refused
  // and out keeps its value. A fraction such as 1.5 matches neither branch and is refused too.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    ok = false;
  } else if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
  } else {
    ok = false;
  }
}

// Declared ahead of the ReadElement template, which picks one of them by the element type;
// Provider and UserProviderConfig in turn read lists of ModelInfo.
void ReadRecord(const Json& j, ModelInfo& v, bool& ok);
void ReadRecord(const Json& j, Provider& v, bool& ok);
void ReadRecord(const Json& j, UserProviderConfig& v, bool& ok);

// For string elements this plain overload is preferred to the template below, so text never
// reaches ReadRecord.
void ReadElement(const Json& e, std::string& out, bool& ok) {
  if (e.is_string()) {
    out = e.get<std::string>();
  } else {
    ok = false;
  }
}

template <typename T>
void ReadElement(const Json& e, T& out, bool& ok) {
  ReadRecord(e, out, ok);
}

// Elements of the wrong type are left out of the list.
template <typename T>
void ReadList(const Json& j, const char* key, std::vector<T>& out, bool& ok) {
  const auto it = j.find(key);
  if (it == j.end()) return;
  // Cleared before the type check, so a value that is no array also leaves the list empty. Only an
  // absent key keeps what was there.
  out.clear();
  if (it->is_null()) return;
  if (!it->is_array()) {
    ok = false;
    return;
  }
  for (const Json& e : *it) {
    T value{};
    bool element_ok = true;
    ReadElement(e, value, element_ok);
    // An element has its own flag so that two failures can be told apart. In ["t", 1] the 1 is
    // dropped, but {"id":"m","contextLen":1.5} is an object with one bad field: it stays in the
    // list with contextLen 0. Both clear the caller's ok.
    if (!element_ok && !e.is_object()) {
      ok = false;
      continue;
    }
    ok = ok && element_ok;
    out.push_back(std::move(value));
  }
}

template <typename T>
Json ListOrNull(const std::vector<T>& list) {
  if (list.empty()) return nullptr;
  Json arr = Json::array();
  for (const T& e : list) arr.push_back(e);
  return arr;
}

void ReadRecord(const Json& j, ModelInfo& v, bool& ok) {
  if (!j.is_object()) {
    ok = false;
    return;
  }
  Read(j, "id", v.ID, ok);
  Read(j, "displayName", v.DisplayName, ok);
  Read(j, "modelType", v.ModelType, ok);
  Read(j, "contextLen", v.ContextLen, ok);
  Read(j, "outputLen", v.OutputLen, ok);
  ReadList(j, "tags", v.Tags, ok);
}

void ReadRecord(const Json& j, Provider& v, bool& ok) {
  if (!j.is_object()) {
    ok = false;
    return;
  }
  Read(j, "id", v.ID, ok);
  Read(j, "name", v.Name, ok);
  Read(j, "description", v.Description, ok);
  Read(j, "icon", v.Icon, ok);
  Read(j, "color", v.Color, ok);
  Read(j, "defaultHost", v.DefaultHost, ok);
  Read(j, "defaultAnthropicHost", v.DefaultAnthropicHost, ok);
  Read(j, "defaultResponsesHost", v.DefaultResponsesHost, ok);
  Read(j, "docsUrl", v.DocsURL, ok);
  Read(j, "apiType", v.ApiType, ok);
  ReadList(j, "models", v.Models, ok);
  Read(j, "isCustom", v.IsCustom, ok);
}

void ReadRecord(const Json& j, UserProviderConfig& v, bool& ok) {
  if (!j.is_object()) {
    ok = false;
    return;
  }
  Read(j, "providerId", v.ProviderID, ok);
  Read(j, "apiKey", v.APIKey, ok);
  Read(j, "host", v.Host, ok);
  Read(j, "anthropicHost", v.AnthropicHost, ok);
  Read(j, "responsesHost", v.ResponsesHost, ok);
  Read(j, "apiType", v.ApiType, ok);
  ReadList(j, "models", v.Models, ok);
  Read(j, "hasModels", v.HasModels, ok);
}

void ReadRecord(const Json& j, UserConfig& v, bool& ok) {
  if (!j.is_object()) {
    // Unlike the other records, a null document is accepted here and leaves v as it was.
    ok = j.is_null();
    return;
  }
  ReadList(j, "providerConfigs", v.ProviderConfigs, ok);
  ReadList(j, "customProviders", v.CustomProviders, ok);
}

}  // namespace

void to_json(Json& j, const ModelInfo& v) {
  j = Json::object();
  j["id"] = v.ID;
  // Leaving the key out loses nothing: an absent key reads back as the default, which is the empty
  // string.
  common::SetIfNotEmpty(j, "displayName", v.DisplayName);
  common::SetIfNotEmpty(j, "modelType", v.ModelType);
  j["contextLen"] = v.ContextLen;
  j["outputLen"] = v.OutputLen;
  j["tags"] = v.Tags.empty() ? Json(nullptr) : Json(v.Tags);
}

void to_json(Json& j, const Provider& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["icon"] = v.Icon;
  j["color"] = v.Color;
  j["defaultHost"] = v.DefaultHost;
  common::SetIfNotEmpty(j, "defaultAnthropicHost", v.DefaultAnthropicHost);
  common::SetIfNotEmpty(j, "defaultResponsesHost", v.DefaultResponsesHost);
  j["docsUrl"] = v.DocsURL;
  j["apiType"] = v.ApiType;
  j["models"] = ListOrNull(v.Models);
  j["isCustom"] = v.IsCustom;
}

void to_json(Json& j, const UserProviderConfig& v) {
  j = Json::object();
  j["providerId"] = v.ProviderID;
  j["apiKey"] = v.APIKey;
  j["host"] = v.Host;
  common::SetIfNotEmpty(j, "anthropicHost", v.AnthropicHost);
  common::SetIfNotEmpty(j, "responsesHost", v.ResponsesHost);
  j["apiType"] = v.ApiType;
  j["models"] = ListOrNull(v.Models);
  j["hasModels"] = v.HasModels;
}

void to_json(Json& j, const UserConfig& v) {
  j = Json::object();
  j["providerConfigs"] = ListOrNull(v.ProviderConfigs);
  j["customProviders"] = ListOrNull(v.CustomProviders);
}

void from_json(const Json& j, ModelInfo& v) {
  // The flag is needed by the reader but goes no further, so a wrong type does not make the
  // conversion throw.
  bool ok = true;
  ReadRecord(j, v, ok);
}

void from_json(const Json& j, Provider& v) {
  bool ok = true;
  ReadRecord(j, v, ok);
}

void from_json(const Json& j, UserProviderConfig& v) {
  bool ok = true;
  ReadRecord(j, v, ok);
}

void from_json(const Json& j, UserConfig& v) {
  bool ok = true;
  ReadRecord(j, v, ok);
}

// When this returns false, out may still hold the rows before the bad one: [{"id":"a"},{"id":5}]
// fails with row "a" in it. Callers must check the result before using the list.
bool ReadProviderList(const Json& j, std::vector<Provider>& out) {
  out.clear();
  if (j.is_null()) return true;
  if (!j.is_array()) return false;
  for (const Json& e : j) {
    Provider p;
    bool ok = true;
    ReadRecord(e, p, ok);
    if (!ok) return false;
    out.push_back(std::move(p));
  }
  return true;
}

}  // namespace pendrel::modelcfg
