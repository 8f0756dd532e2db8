#include "pendrel/settings/settings.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "common/error.h"

namespace pendrel::settings {
namespace {

using common::Json;

// Each record is described by one table: its keys in the written order, how each is read
// and written. Reading, writing and the list of carried keys all follow the same table.
template <typename T>
struct Field {
  const char* key;
  void (*read)(const Json& value, std::string_view key, T& record);
  void (*write)(Json& out, const char* key, const T& record);
};

[[noreturn]] void TypeError(std::string_view key, std::string_view want) {
  throw common::Error(fmt::format("字段 {} 的类型不对: 应为{}", key, want));
}

// A null leaves scalars and records as they are and makes lists absent, the way the
// file's other readers treat it.
void ReadValue(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) TypeError(key, "文本");
  out = v.get<std::string>();
}

void ReadValue(const Json& v, std::string_view key, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) TypeError(key, "布尔值");
  out = v.get<bool>();
}

void ReadValue(const Json& v, std::string_view key, std::int64_t& out) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      TypeError(key, "整数");
    }
  } else if (!v.is_number_integer()) {
    TypeError(key, "整数");
  }
  out = v.get<std::int64_t>();
}

void ReadValue(const Json& v, std::string_view key, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  bool value = false;
  ReadValue(v, key, value);
  out = value;
}

void ReadValue(const Json& v, std::string_view key, StringList& out) {
  out.clear();
  if (v.is_null()) return;
  if (!v.is_array()) TypeError(key, "文本列表");
  out.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) ReadValue(v[i], key, out[i]);
}

void ReadValue(const Json& v, std::string_view key, OptStringList& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  StringList list;
  ReadValue(v, key, list);
  out = std::move(list);
}

template <typename T>
void ReadRecord(const Json& v, std::string_view key, T& out) {
  if (v.is_null()) return;
  if (!v.is_object()) TypeError(key, "对象");
  from_json(v, out);
}

void ReadValue(const Json& v, std::string_view key, SmartHookConfig& out) {
  ReadRecord(v, key, out);
}

template <typename T>
void ReadValue(const Json& v, std::string_view key, std::vector<T>& out) {
  out.clear();
  if (v.is_null()) return;
  if (!v.is_array()) TypeError(key, "列表");
  out.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) ReadRecord(v[i], key, out[i]);
}

void WriteValue(Json& out, const char* key, const OptStringList& v) {
  out[key] = v ? Json(*v) : Json(nullptr);
}

template <typename V>
void WriteValue(Json& out, const char* key, const V& v) {
  out[key] = v;
}

template <typename>
struct MemberOf;
template <typename C, typename M>
struct MemberOf<M C::*> {
  using Class = C;
};
template <auto member>
using ClassOf = typename MemberOf<decltype(member)>::Class;

template <auto member>
void ReadMember(const Json& v, std::string_view key, ClassOf<member>& record) {
  ReadValue(v, key, record.*member);
}

template <auto member>
void WriteMember(Json& out, const char* key, const ClassOf<member>& record) {
  WriteValue(out, key, record.*member);
}

// For the keys that the file leaves out when empty or unset.
template <auto member>
void WriteUnlessEmpty(Json& out, const char* key, const ClassOf<member>& record) {
  const auto& v = record.*member;
  if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::optional<bool>>) {
    if (v) out[key] = *v;
  } else {
    if (!v.empty()) out[key] = v;
  }
}

template <auto member>
constexpr Field<ClassOf<member>> F(const char* key) {
  return {key, &ReadMember<member>, &WriteMember<member>};
}

template <auto member>
constexpr Field<ClassOf<member>> Omit(const char* key) {
  return {key, &ReadMember<member>, &WriteUnlessEmpty<member>};
}

constexpr Field<CLITool> kToolFields[] = {
    F<&CLITool::ID>("id"),
    F<&CLITool::Kind>("kind"),
    F<&CLITool::Name>("name"),
    F<&CLITool::Command>("command"),
    F<&CLITool::Args>("args"),
    F<&CLITool::Enabled>("enabled"),
    F<&CLITool::SupportsMedia>("supportsMedia"),
    F<&CLITool::ModelEnvVar>("modelEnvVar"),
    F<&CLITool::ModelsEnvVar>("modelsEnvVar"),
    F<&CLITool::APIKeyEnvVar>("apiKeyEnvVar"),
    F<&CLITool::BaseURLEnvVar>("baseUrlEnvVar"),
    F<&CLITool::EnterSeq>("enterSeq"),
    F<&CLITool::EnterDelayMs>("enterDelayMs"),
    F<&CLITool::NoBracketedPaste>("noBracketedPaste"),
    F<&CLITool::HookWaitMs>("hookWaitMs"),
    F<&CLITool::ResumeArg>("resumeArg"),
    F<&CLITool::ResumeSubCmd>("resumeSubCmd"),
    F<&CLITool::JSONModeArgs>("jsonModeArgs"),
    F<&CLITool::ModelArg>("modelArg"),
    F<&CLITool::SupportsModelSwitch>("supportsModelSwitch"),
    F<&CLITool::ACPCommand>("acpCommand"),
    F<&CLITool::ACPArgs>("acpArgs"),
    Omit<&CLITool::ACPBinaryLegacy>("acpBinary"),
    F<&CLITool::BlockedACPCommands>("blockedAcpCommands"),
    F<&CLITool::RulesFile>("rulesFile"),
    F<&CLITool::RulesDir>("rulesDir"),
    F<&CLITool::RulesFormat>("rulesFormat"),
    Omit<&CLITool::SetupScript>("setupScript"),
};

constexpr Field<ExternalTool> kExternalToolFields[] = {
    F<&ExternalTool::id>("id"),
    F<&ExternalTool::name>("name"),
    F<&ExternalTool::command>("command"),
    F<&ExternalTool::args>("args"),
};

constexpr Field<Terminal> kTerminalFields[] = {
    F<&Terminal::id>("id"),
    F<&Terminal::name>("name"),
    F<&Terminal::command>("command"),
    F<&Terminal::args>("args"),
};

constexpr Field<FileExecutor> kFileExecutorFields[] = {
    F<&FileExecutor::id>("id"),
    F<&FileExecutor::name>("name"),
    F<&FileExecutor::extensions>("extensions"),
    F<&FileExecutor::command>("command"),
    F<&FileExecutor::args>("args"),
    F<&FileExecutor::previewCmd>("previewCmd"),
};

constexpr Field<SmartHookConfig> kSmartHookFields[] = {
    F<&SmartHookConfig::enabled>("enabled"),
    F<&SmartHookConfig::providerId>("providerId"),
    F<&SmartHookConfig::model>("model"),
    F<&SmartHookConfig::fallbackOnError>("fallbackOnError"),
};

constexpr Field<Settings> kSettingsFields[] = {
    F<&Settings::defaultWorkDir>("defaultWorkDir"),
    F<&Settings::tools>("tools"),
    F<&Settings::previewExtensions>("previewExtensions"),
    F<&Settings::externalTools>("externalTools"),
    F<&Settings::terminals>("terminals"),
    F<&Settings::fileExecutors>("fileExecutors"),
    F<&Settings::smartHooks>("smartHooks"),
    F<&Settings::closeAction>("closeAction"),
    F<&Settings::tagOrder>("tagOrder"),
    F<&Settings::bridgePort>("bridgePort"),
    F<&Settings::agentAuthUrl>("agentAuthUrl"),
    F<&Settings::agentId>("agentId"),
    F<&Settings::agentKey>("agentKey"),
    F<&Settings::agentAutoStart>("agentAutoStart"),
    F<&Settings::agentReconnectDelay>("agentReconnectDelay"),
    F<&Settings::agentPingInterval>("agentPingInterval"),
    F<&Settings::agentHealthPort>("agentHealthPort"),
    F<&Settings::agentLogLevel>("agentLogLevel"),
    F<&Settings::agentLogFile>("agentLogFile"),
    Omit<&Settings::sshPathHistory>("sshPathHistory"),
    Omit<&Settings::notifySoundOn>("notifySoundOn"),
};

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

template <typename T>
void WriteRecord(Json& j, const T& record, std::span<const Field<T>> fields) {
  j = Json::object();
  // The object's entries cannot be moved when it grows, so room is made up front.
  j.get_ref<Json::object_t&>().reserve(fields.size());
  for (const Field<T>& field : fields) field.write(j, field.key, record);
}

// Keys are matched without regard to ASCII case, as hand-edited files may spell them;
// the keys of one record never differ by case alone, so the match is unambiguous.
template <typename T>
void ReadFields(const Json& j, T& record, std::span<const Field<T>> fields) {
  if (!j.is_object()) throw common::Error("设置内容必须是 JSON 对象");
  for (const auto& [key, value] : j.items()) {
    const auto it =
        std::ranges::find_if(fields, [&](const Field<T>& f) { return EqualFoldAscii(f.key, key); });
    if (it != fields.end()) it->read(value, it->key, record);
  }
}

}  // namespace

bool CLITool::SupportsACP() const { return !ACPCommand.empty() || (ACPArgs && !ACPArgs->empty()); }

bool Settings::IsNotifySoundOn() const { return notifySoundOn.value_or(true); }

std::optional<CLITool> FindToolIn(const std::vector<CLITool>& tools, std::string_view id) {
  auto it = std::ranges::find(tools, id, &CLITool::ID);
  if (it == tools.end()) it = std::ranges::find_if(tools, &CLITool::Enabled);
  if (it == tools.end()) return std::nullopt;
  return *it;
}

bool IsSettingsKey(const std::string& key) {
  return std::ranges::any_of(kSettingsFields,
                             [&](const Field<Settings>& f) { return key == f.key; });
}

void to_json(Json& j, const CLITool& v) { WriteRecord<CLITool>(j, v, kToolFields); }
void from_json(const Json& j, CLITool& v) { ReadFields<CLITool>(j, v, kToolFields); }
void to_json(Json& j, const ExternalTool& v) {
  WriteRecord<ExternalTool>(j, v, kExternalToolFields);
}
void from_json(const Json& j, ExternalTool& v) {
  ReadFields<ExternalTool>(j, v, kExternalToolFields);
}
void to_json(Json& j, const Terminal& v) { WriteRecord<Terminal>(j, v, kTerminalFields); }
void from_json(const Json& j, Terminal& v) { ReadFields<Terminal>(j, v, kTerminalFields); }
void to_json(Json& j, const FileExecutor& v) {
  WriteRecord<FileExecutor>(j, v, kFileExecutorFields);
}
void from_json(const Json& j, FileExecutor& v) {
  ReadFields<FileExecutor>(j, v, kFileExecutorFields);
}
void to_json(Json& j, const SmartHookConfig& v) {
  WriteRecord<SmartHookConfig>(j, v, kSmartHookFields);
}
void from_json(const Json& j, SmartHookConfig& v) {
  ReadFields<SmartHookConfig>(j, v, kSmartHookFields);
}
void to_json(Json& j, const Settings& v) { WriteRecord<Settings>(j, v, kSettingsFields); }

// A top-level null is an empty document, as for the other readers of the file.
void from_json(const Json& j, Settings& v) {
  if (j.is_null()) return;
  ReadFields<Settings>(j, v, kSettingsFields);
}

}  // namespace pendrel::settings
