#include "pendrel/app/bindings.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/error.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/acp/searchquery.h"
#include "pendrel/agentchat/types.h"
#include "pendrel/app/app.h"
#include "pendrel/cloudsync/client.h"
#include "pendrel/fsexplorer/entry.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/project/config.h"
#include "pendrel/settings/settings.h"
#include "pendrel/smartcreate/smartcreate.h"

namespace pendrel::app {
namespace {

using Handler = common::Json (*)(App&, const common::Json& args);

// Calls that carry what the user typed or the terminal's size: those of one topic (the
// first argument) must reach it in the order they were made.
enum class Order { kFree, kPerTopic };

struct Binding {
  const char* name;
  std::size_t arg_count;
  Handler handler;
  Order order = Order::kFree;
};

// A text argument; null (an unset value on the page) reads as empty.
std::string Text(const common::Json& args, std::size_t i) {
  const auto& v = args.at(i);
  return v.is_null() ? std::string() : v.get<std::string>();
}

settings::OptStringList OptTexts(const common::Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::vector<std::string>>();
}

common::Json OptTextsJson(const settings::OptStringList& list) {
  return list ? common::Json(*list) : common::Json(nullptr);
}

using J = common::Json;

// An argument the page sent in a form its operation cannot take; CallBinding reports it
// like a JSON type error.
class BadArgument : public common::Error {
 public:
  using common::Error::Error;
};

// An integer argument; null reads as 0. Fractions, texts and values beyond int are refused
// rather than truncated, so a count is never silently changed.
int Int(const J& args, std::size_t i) {
  const auto& v = args.at(i);
  if (v.is_null()) return 0;
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      throw BadArgument(fmt::format("参数 {} 超出整数范围", i + 1));
    }
    return static_cast<int>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
      throw BadArgument(fmt::format("参数 {} 超出整数范围", i + 1));
    }
    return static_cast<int>(n);
  }
  throw BadArgument(fmt::format("参数 {} 应为整数，收到 {}", i + 1,
                                v.is_number_float() ? "小数" : v.type_name()));
}

// A flag argument; null reads as false.
bool Flag(const J& args, std::size_t i) {
  const auto& v = args.at(i);
  return !v.is_null() && v.get<bool>();
}

// A list of texts; null reads as an empty list and a null entry as an empty text.
std::vector<std::string> TextList(const J& args, std::size_t i) {
  const auto& v = args.at(i);
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) throw BadArgument(fmt::format("参数 {} 应为文本列表", i + 1));
  for (const auto& e : v) out.push_back(e.is_null() ? std::string() : e.get<std::string>());
  return out;
}

// Which parts a search looks at; null (or a missing value on the page) means all of them.
std::optional<acp::SearchFields> Fields(const J& args, std::size_t i) {
  const auto& v = args.at(i);
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) throw BadArgument(fmt::format("参数 {} 应为对象", i + 1));
  return v.get<acp::SearchFields>();
}

// A stored turn as the page sends it; the record's own type errors become bad arguments.
acp::ChatTurn Turn(const J& args, std::size_t i) {
  try {
    return args.at(i).get<acp::ChatTurn>();
  } catch (const BadArgument&) {
    throw;
  } catch (const common::Error& e) {
    throw BadArgument(e.what());
  }
}

// A record argument (an object); its own reading is lenient.
template <typename T>
T Record(const J& args, std::size_t i) {
  const auto& v = args.at(i);
  if (!v.is_object()) throw BadArgument(fmt::format("参数 {} 应为对象", i + 1));
  return v.get<T>();
}

template <typename T>
J OptJson(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

// The cached history in the day files' list rule: no turns is null.
J HistoryJson(const acp::ChatHistory& h) {
  J out = J::object();
  out["turns"] = h.Turns.empty() ? J(nullptr) : J(h.Turns);
  return out;
}

// The assistant configuration as the page sends it: an object, read leniently.
agentchat::Config AgentConfig(const J& args, std::size_t i) {
  const auto& v = args.at(i);
  if (!v.is_object()) throw BadArgument("配置必须是对象");
  return v.get<agentchat::Config>();
}

// A list of paths; none is null, as the page expects of an empty answer.
J TextsOrNull(const std::vector<std::string>& list) {
  return list.empty() ? J(nullptr) : J(list);
}

// A list of run configurations; null reads as none.
std::vector<project::RunConfig> RunConfigList(const J& args, std::size_t i) {
  const auto& v = args.at(i);
  if (v.is_null()) return {};
  if (!v.is_array()) throw BadArgument(fmt::format("参数 {} 应为数组", i + 1));
  return v.get<std::vector<project::RunConfig>>();
}

template <typename T>
J ListOrNull(const std::vector<T>& list) {
  return list.empty() ? J(nullptr) : J(list);
}

// Bytes as the page sends them: a list of byte values or their Base64 text.
std::string ImageBytes(const J& args, std::size_t i) {
  const auto& v = args.at(i);
  if (v.is_null()) return {};
  if (v.is_string()) {
    try {
      return common::Base64Decode(v.get<std::string>());
    } catch (const common::Error& e) {
      throw BadArgument(e.what());
    }
  }
  if (!v.is_array()) throw BadArgument(fmt::format("参数 {} 应为字节列表", i + 1));
  std::string out;
  out.reserve(v.size());
  for (const auto& b : v) {
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
      throw BadArgument(fmt::format("参数 {} 应为字节列表", i + 1));
    }
    out.push_back(static_cast<char>(b.get<std::int64_t>()));
  }
  return out;
}

// Front-end methods in one table; each entry decodes its arguments and encodes its result.
const Binding kBindings[] = {
    // Window and identity.
    {"GetInstanceID", 0, [](App& a, const J&) -> J { return a.GetInstanceID(); }},
    {"GetAppVersion", 0, [](App& a, const J&) -> J { return a.GetAppVersion(); }},
    {"GetCloseAction", 0, [](App& a, const J&) -> J { return a.GetCloseAction(); }},
    {"SetCloseAction", 1, [](App& a, const J& x) -> J { a.SetCloseAction(Text(x, 0)); return nullptr; }},
    {"HideWindow", 0, [](App& a, const J&) -> J { a.HideWindow(); return nullptr; }},
    {"MinimizeWindow", 0, [](App& a, const J&) -> J { a.MinimizeWindow(); return nullptr; }},
    {"ShowWindow", 0, [](App& a, const J&) -> J { a.ShowWindow(); return nullptr; }},
    {"QuitApp", 0, [](App& a, const J&) -> J { a.QuitApp(); return nullptr; }},
    {"GetUpdateInfo", 0, [](App& a, const J&) -> J {
       auto info = a.GetUpdateInfo();
       return info ? J(*info) : J(nullptr);
     }},
    {"StartApplyUpdate", 1, [](App& a, const J& x) -> J { a.StartApplyUpdate(Text(x, 0)); return nullptr; }},
    {"GetAgentFingerprint", 0, [](App& a, const J&) -> J { return a.GetAgentFingerprint(); }},
    // Settings.
    {"GetSettings", 0, [](App& a, const J&) -> J { return a.GetSettings(); }},
    {"SaveSettings", 1, [](App& a, const J& x) -> J { a.SaveSettings(x.at(0).get<settings::Settings>()); return nullptr; }},
    {"GetTagOrder", 0, [](App& a, const J&) -> J { return OptTextsJson(a.GetTagOrder()); }},
    {"SetTagOrder", 1, [](App& a, const J& x) -> J { a.SetTagOrder(OptTexts(x.at(0))); return nullptr; }},
    {"GetSSHPathHistory", 0, [](App& a, const J&) -> J { return a.GetSSHPathHistory(); }},
    {"AddSSHPathHistory", 1, [](App& a, const J& x) -> J { a.AddSSHPathHistory(Text(x, 0)); return nullptr; }},
    {"DeleteSSHPathHistory", 1, [](App& a, const J& x) -> J { a.DeleteSSHPathHistory(Text(x, 0)); return nullptr; }},
    // Project configuration and SSH credentials.
    {"ClearTopicSession", 1, [](App& a, const J& x) -> J { a.ClearTopicSession(Text(x, 0)); return nullptr; }},
    {"GetProjectConfig", 1, [](App& a, const J& x) -> J { return a.GetProjectConfig(Text(x, 0)); }},
    {"SaveProjectConfig", 2, [](App& a, const J& x) -> J { a.SaveProjectConfig(Text(x, 0), x.at(1).get<project::Config>()); return nullptr; }},
    {"SaveSSHCredentials", 3, [](App& a, const J& x) -> J { a.SaveSSHCredentials(Text(x, 0), Text(x, 1), Text(x, 2)); return nullptr; }},
    {"SaveSSHCredentialsByWorkDir", 3, [](App& a, const J& x) -> J { a.SaveSSHCredentialsByWorkDir(Text(x, 0), Text(x, 1), Text(x, 2)); return nullptr; }},
    {"HasSSHCredentials", 2, [](App& a, const J& x) -> J { return a.HasSSHCredentials(Text(x, 0), Text(x, 1)); }},
    {"DeleteSSHCredentials", 2, [](App& a, const J& x) -> J { a.DeleteSSHCredentials(Text(x, 0), Text(x, 1)); return nullptr; }},
    {"GetSSHStartupScript", 1, [](App& a, const J& x) -> J { return a.GetSSHStartupScript(Text(x, 0)); }},
    {"SaveSSHStartupScript", 2, [](App& a, const J& x) -> J { a.SaveSSHStartupScript(Text(x, 0), Text(x, 1)); return nullptr; }},
    {"SaveSSHStartupScriptByWorkDir", 2, [](App& a, const J& x) -> J { a.SaveSSHStartupScriptByWorkDir(Text(x, 0), Text(x, 1)); return nullptr; }},
    // Rules, hooks, modes and set-up scripts.
    {"GetUserRules", 0, [](App& a, const J&) -> J { return a.GetUserRules(); }},
    {"SaveUserRules", 1, [](App& a, const J& x) -> J { a.SaveUserRules(x.at(0).get<rules::UserRules>()); return nullptr; }},
    {"GetProjectRules", 1, [](App& a, const J& x) -> J { return a.GetProjectRules(Text(x, 0)); }},
    {"SaveProjectRules", 2, [](App& a, const J& x) -> J { a.SaveProjectRules(Text(x, 0), x.at(1).get<rules::ProjectRules>()); return nullptr; }},
    {"GenerateRuleFiles", 1, [](App& a, const J& x) -> J { a.GenerateRuleFiles(Text(x, 0)); return nullptr; }},
    {"CheckExistingHooks", 1, [](App& a, const J& x) -> J { return a.CheckExistingHooks(Text(x, 0)); }},
    {"GetHookContent", 2, [](App& a, const J& x) -> J { return a.GetHookContent(Text(x, 0), Text(x, 1)); }},
    {"SaveHookContent", 3, [](App& a, const J& x) -> J { a.SaveHookContent(Text(x, 0), Text(x, 1), Text(x, 2)); return nullptr; }},
    {"GetHookNames", 0, [](App& a, const J&) -> J { return a.GetHookNames(); }},
    {"GetModes", 0, [](App& a, const J&) -> J { return a.GetModes(); }},
    {"GetToolScript", 1, [](App& a, const J& x) -> J { return a.GetToolScript(Text(x, 0)); }},
    {"SaveToolScript", 2, [](App& a, const J& x) -> J { a.SaveToolScript(Text(x, 0), Text(x, 1)); return nullptr; }},
    // Terminal sessions.
    {"StartSession", 1, [](App& a, const J& x) -> J { a.StartSession(Text(x, 0)); return nullptr; }},
    {"StopSession", 1, [](App& a, const J& x) -> J { a.StopSession(Text(x, 0)); return nullptr; }},
    {"IsSessionRunning", 1, [](App& a, const J& x) -> J { return a.IsSessionRunning(Text(x, 0)); }},
    {"GetTopicAvailability", 1, [](App& a, const J& x) -> J { return a.GetTopicAvailability(Text(x, 0)); }},
    {"SendInput", 2, [](App& a, const J& x) -> J { a.SendInput(Text(x, 0), Text(x, 1)); return nullptr; }, Order::kPerTopic},
    // Sizes are 16-bit: larger numbers are taken modulo 65536.
    {"ResizeTerminal", 3, [](App& a, const J& x) -> J { a.ResizeTerminal(Text(x, 0), static_cast<std::uint16_t>(x.at(1).get<std::int64_t>()), static_cast<std::uint16_t>(x.at(2).get<std::int64_t>())); return nullptr; }, Order::kPerTopic},
    {"SendChatMessage", 3, [](App& a, const J& x) -> J { a.SendChatMessage(Text(x, 0), Text(x, 1), Text(x, 2)); return nullptr; }, Order::kPerTopic},
    {"GetProcessList", 0, [](App& a, const J&) -> J { return a.GetProcessList(); }},
    {"GetAllSessionStates", 0, [](App& a, const J&) -> J { return a.GetAllSessionStates(); }},
    {"GetInputHistory", 1, [](App& a, const J& x) -> J { return a.GetInputHistory(Text(x, 0)); }},
    {"RunStartupHooks", 1, [](App& a, const J& x) -> J { a.RunStartupHooks(Text(x, 0)); return nullptr; }},
    // Topics.
    {"ListTopics", 0, [](App& a, const J&) -> J { J out = J::array(); for (const auto& t : a.ListTopics()) out.push_back(*t); return out; }},
    {"ListSubTopics", 1, [](App& a, const J& x) -> J {
       const auto list = a.ListSubTopics(Text(x, 0));
       if (!list) return nullptr;
       J out = J::array();
       for (const auto& t : *list) out.push_back(*t);
       return out; }},
    {"CreateTopic", 9, [](App& a, const J& x) -> J {
       const bool overwrite = !x.at(8).is_null() && x.at(8).get<bool>();
       return *a.CreateTopic(Text(x, 0), Text(x, 1), Text(x, 2), Text(x, 3), Text(x, 4), Text(x, 5), Text(x, 6), Text(x, 7), overwrite); }},
    {"ImportTopic", 8, [](App& a, const J& x) -> J { return *a.ImportTopic(Text(x, 0), Text(x, 1), Text(x, 2), Text(x, 3), Text(x, 4), Text(x, 5), Text(x, 6), Text(x, 7)); }},
    {"ParseIntroduceMD", 1, [](App& a, const J& x) -> J {
       const auto info = a.ParseIntroduceMD(Text(x, 0));
       return J{{"name", info.name}, {"description", info.description}}; }},
    {"CreateSubTopic", 2, [](App& a, const J& x) -> J { return *a.CreateSubTopic(Text(x, 0), Text(x, 1)); }},
    {"DeleteTopic", 1, [](App& a, const J& x) -> J { a.DeleteTopic(Text(x, 0)); return nullptr; }},
    {"RenameTopic", 2, [](App& a, const J& x) -> J { a.RenameTopic(Text(x, 0), Text(x, 1)); return nullptr; }},
    {"UpdateTopicAlias", 2, [](App& a, const J& x) -> J { a.UpdateTopicAlias(Text(x, 0), Text(x, 1)); return nullptr; }},
    {"UpdateTopicAliasInfo", 3, [](App& a, const J& x) -> J { a.UpdateTopicAliasInfo(Text(x, 0), Text(x, 1), Text(x, 2)); return nullptr; }},
    {"MoveTopic", 2, [](App& a, const J& x) -> J { a.MoveTopic(Text(x, 0), Text(x, 1)); return nullptr; }},
    {"ReorderTopics", 1, [](App& a, const J& x) -> J {
       a.ReorderTopics(x.at(0).is_null() ? std::vector<std::string>() : x.at(0).get<std::vector<std::string>>());
       return nullptr; }},
    {"UpdateTopicInfo", 3, [](App& a, const J& x) -> J { return *a.UpdateTopicInfo(Text(x, 0), Text(x, 1), Text(x, 2)); }},
    {"UpdateTopicModel", 3, [](App& a, const J& x) -> J { return *a.UpdateTopicModel(Text(x, 0), Text(x, 1), Text(x, 2)); }},
    {"UpdateTopicSessionType", 2, [](App& a, const J& x) -> J { return *a.UpdateTopicSessionType(Text(x, 0), Text(x, 1)); }},
    {"UpdateTopicTag", 2, [](App& a, const J& x) -> J { return *a.UpdateTopicTag(Text(x, 0), Text(x, 1)); }},
    {"UpdateTopicAdvanced", 3, [](App& a, const J& x) -> J {
       using EnvMap = std::map<std::string, std::string>;
       return *a.UpdateTopicAdvanced(Text(x, 0), Text(x, 1), x.at(2).is_null() ? EnvMap() : x.at(2).get<EnvMap>()); }},
    {"UpdateTopicToolAndModel", 4, [](App& a, const J& x) -> J { return *a.UpdateTopicToolAndModel(Text(x, 0), Text(x, 1), Text(x, 2), Text(x, 3)); }},
    {"UpdateTopicTool", 2, [](App& a, const J& x) -> J { return *a.UpdateTopicTool(Text(x, 0), Text(x, 1)); }},
    {"MigrateTopicWorkDir", 2, [](App& a, const J& x) -> J { a.MigrateTopicWorkDir(Text(x, 0), Text(x, 1)); return nullptr; }},
    {"UpdateTopicSSHEndpoint", 3, [](App& a, const J& x) -> J { a.UpdateTopicSSHEndpoint(Text(x, 0), Text(x, 1), Text(x, 2)); return nullptr; }},
    {"GetAllTags", 0, [](App& a, const J&) -> J { return a.GetAllTags(); }},
    {"GetTopicUsage", 1, [](App& a, const J& x) -> J { return a.GetTopicUsage(Text(x, 0)); }},
    {"GetAllTopicUsage", 0, [](App& a, const J&) -> J { return a.GetAllTopicUsage(); }},
    {"GetTopicSessionID", 1, [](App& a, const J& x) -> J { return a.GetTopicSessionID(Text(x, 0)); }},
    {"OpenSessionDir", 1, [](App& a, const J& x) -> J { a.OpenSessionDir(Text(x, 0)); return nullptr; }},
    // Agent bridge.
    {"GetAgentBridgeStatus", 0, [](App& a, const J&) -> J { return a.GetAgentBridgeStatus(); }},
    {"StartAgentBridge", 0, [](App& a, const J&) -> J { a.StartAgentBridge(); return nullptr; }},
    {"StopAgentBridge", 0, [](App& a, const J&) -> J { a.StopAgentBridge(); return nullptr; }},
    {"RestartAgentBridge", 0, [](App& a, const J&) -> J { a.RestartAgentBridge(); return nullptr; }},
    {"NotifyQueueChanged", 3, [](App& a, const J& x) -> J { a.NotifyQueueChanged(Text(x, 0), Text(x, 1), OptTexts(x.at(2)).value_or(std::vector<std::string>{})); return nullptr; }},
    // Relay-agent process control.
    {"GenerateAgentID", 0, [](App& a, const J&) -> J { return a.GenerateAgentID(); }},
    {"GetAgentDetails", 0, [](App& a, const J&) -> J { return a.GetAgentDetails(); }},
    {"GetAgentOutput", 1, [](App& a, const J& x) -> J { return a.GetAgentOutput(Int(x, 0)); }},
    {"StartAgent", 0, [](App& a, const J&) -> J { a.StartAgent(); return nullptr; }},
    {"StopAgent", 0, [](App& a, const J&) -> J { a.StopAgent(); return nullptr; }},
    {"GetAgentStatusInfo", 0, [](App& a, const J&) -> J { return a.GetAgentStatusInfo(); }},
    {"ToggleAgent", 0, [](App& a, const J&) -> J { return a.ToggleAgent(); }},
    {"AutoStartAgent", 0, [](App& a, const J&) -> J { a.AutoStartAgent(); return nullptr; }},
    // Agent-protocol prompts and conversations.
    {"ACPSendPrompt", 5, [](App& a, const J& x) -> J { a.ACPSendPrompt(Text(x, 0), Text(x, 1), Text(x, 2), Text(x, 3), Text(x, 4)); return nullptr; }, Order::kPerTopic},
    {"ACPGetConversation", 1, [](App& a, const J& x) -> J { return a.ACPGetConversation(Text(x, 0)); }},
    {"ACPGetCurrentTurn", 1, [](App& a, const J& x) -> J { return OptJson(a.ACPGetCurrentTurn(Text(x, 0))); }},
    {"ACPGetItemByID", 2, [](App& a, const J& x) -> J { return OptJson(a.ACPGetItemByID(Text(x, 0), Text(x, 1))); }},
    {"ACPLoadPreviousTurns", 2, [](App& a, const J& x) -> J { return J(a.ACPLoadPreviousTurns(Text(x, 0), Int(x, 1))); }},
    {"ACPRecordSystemNote", 3, [](App& a, const J& x) -> J { a.ACPRecordSystemNote(Text(x, 0), Text(x, 1), Text(x, 2)); return nullptr; }},
    {"ACPIsBusy", 1, [](App& a, const J& x) -> J { return a.ACPIsBusy(Text(x, 0)); }},
    {"ACPRespondPermission", 3, [](App& a, const J& x) -> J { a.ACPRespondPermission(Text(x, 0), Text(x, 1), Text(x, 2)); return nullptr; }},
    {"ACPCancel", 1, [](App& a, const J& x) -> J { a.ACPCancel(Text(x, 0)); return nullptr; }},
    {"ACPAuthSelect", 2, [](App& a, const J& x) -> J { a.ACPAuthSelect(Text(x, 0), Text(x, 1)); return nullptr; }},
    {"ACPSetModel", 3, [](App& a, const J& x) -> J { return a.ACPSetModel(Text(x, 0), Text(x, 1), Text(x, 2)); }},
    {"ACPSetMode", 2, [](App& a, const J& x) -> J { return a.ACPSetMode(Text(x, 0), Text(x, 1)); }},
    {"ACPSetConfigOption", 3, [](App& a, const J& x) -> J { return a.ACPSetConfigOption(Text(x, 0), Text(x, 1), Text(x, 2)); }},
    {"ACPLoadHistory", 1, [](App& a, const J& x) -> J { return HistoryJson(a.ACPLoadHistory(Text(x, 0))); }},
    {"ACPSaveTurn", 2, [](App& a, const J& x) -> J { a.ACPSaveTurn(Text(x, 0), Turn(x, 1)); return nullptr; }},
    {"ACPUpdateLastTurn", 2, [](App& a, const J& x) -> J { a.ACPUpdateLastTurn(Text(x, 0), Turn(x, 1)); return nullptr; }},
    {"RunACPStartupHooks", 1, [](App& a, const J& x) -> J { a.RunACPStartupHooks(Text(x, 0)); return nullptr; }},
    // Agent-protocol prompt queue.
    {"ACPQueueGet", 1, [](App& a, const J& x) -> J { return J(a.ACPQueueGet(Text(x, 0))); }},
    {"ACPQueueEnqueue", 3, [](App& a, const J& x) -> J { return a.ACPQueueEnqueue(Text(x, 0), Text(x, 1), Text(x, 2)); }, Order::kPerTopic},
    {"ACPQueueRemove", 2, [](App& a, const J& x) -> J { a.ACPQueueRemove(Text(x, 0), Text(x, 1)); return nullptr; }},
    {"ACPQueueSetPaused", 3, [](App& a, const J& x) -> J { a.ACPQueueSetPaused(Text(x, 0), Text(x, 1), Flag(x, 2)); return nullptr; }},
    {"ACPQueueEdit", 3, [](App& a, const J& x) -> J { a.ACPQueueEdit(Text(x, 0), Text(x, 1), Text(x, 2)); return nullptr; }},
    {"ACPQueueMove", 3, [](App& a, const J& x) -> J { a.ACPQueueMove(Text(x, 0), Text(x, 1), Int(x, 2)); return nullptr; }},
    {"ACPQueueKick", 1, [](App& a, const J& x) -> J { a.ACPQueueKick(Text(x, 0)); return nullptr; }},
    {"ACPQueueClear", 1, [](App& a, const J& x) -> J { a.ACPQueueClear(Text(x, 0)); return nullptr; }},
    // Chat-history views and search.
    {"GetHistoryWindow", 4, [](App& a, const J& x) -> J { return a.GetHistoryWindow(Text(x, 0), Text(x, 1), Int(x, 2), Int(x, 3)); }},
    {"ACPGetHistoryItemsWindow", 4, [](App& a, const J& x) -> J { return a.ACPGetHistoryItemsWindow(Text(x, 0), Text(x, 1), Int(x, 2), Int(x, 3)); }},
    {"GetSearchTurnContext", 3, [](App& a, const J& x) -> J { return J(a.GetSearchTurnContext(Text(x, 0), Text(x, 1), Int(x, 2))); }},
    {"SearchChatHistoryPaged", 5, [](App& a, const J& x) -> J { return a.SearchChatHistoryPaged(TextList(x, 0), Text(x, 1), Fields(x, 2), Int(x, 3), Int(x, 4)); }},
    {"SearchChatHistory", 3, [](App& a, const J& x) -> J { return J(a.SearchChatHistory(Text(x, 0), Text(x, 1), Fields(x, 2))); }},
    {"ACPListTopicQuestions", 3, [](App& a, const J& x) -> J { return J(a.ACPListTopicQuestions(Text(x, 0), Int(x, 1), Int(x, 2))); }},
    // Transcript views, recent chats and images.
    {"GetTerminalHistory", 1, [](App& a, const J& x) -> J { return a.GetTerminalHistory(Text(x, 0)); }},
    {"GetRecentChatHistory", 2, [](App& a, const J& x) -> J { return a.GetRecentChatHistory(Text(x, 0), Int(x, 1)); }},
    {"GetChatLogPath", 1, [](App& a, const J& x) -> J { return a.GetChatLogPath(Text(x, 0)); }},
    {"GetRecentChatsGlobal", 1, [](App& a, const J& x) -> J { return J(a.GetRecentChatsGlobal(Int(x, 0))); }},
    {"SearchConversations", 2, [](App& a, const J& x) -> J { return J(a.SearchConversations(Text(x, 0), Int(x, 1))); }},
    {"ListTopicImages", 1, [](App& a, const J& x) -> J { return J(a.ListTopicImages(Text(x, 0))); }},
    // Built-in assistant.
    {"AgentSendMessage", 2, [](App& a, const J& x) -> J { a.AgentSendMessage(Text(x, 0), Text(x, 1)); return nullptr; }, Order::kPerTopic},
    {"AgentStopStream", 1, [](App& a, const J& x) -> J { a.AgentStopStream(Text(x, 0)); return nullptr; }},
    {"AgentGetHistory", 1, [](App& a, const J& x) -> J { return OptJson(a.AgentGetHistory(Text(x, 0))); }},
    {"AgentClearHistory", 1, [](App& a, const J& x) -> J { a.AgentClearHistory(Text(x, 0)); return nullptr; }},
    {"AgentGetConfig", 1, [](App& a, const J& x) -> J { return a.AgentGetConfig(Text(x, 0)); }},
    {"AgentSaveConfig", 2, [](App& a, const J& x) -> J { a.AgentSaveConfig(Text(x, 0), AgentConfig(x, 1)); return nullptr; }},
    // Logs.
    {"GetLogDir", 0, [](App& a, const J&) -> J { return a.GetLogDir(); }},
    {"OpenLogDir", 0, [](App& a, const J&) -> J { a.OpenLogDir(); return nullptr; }},
    {"WriteFrontendLog", 1, [](App& a, const J& x) -> J { a.WriteFrontendLog(Text(x, 0)); return nullptr; }},
    {"GetRecentLogs", 1, [](App& a, const J& x) -> J { return a.GetRecentLogs(Text(x, 0)); }},
    {"GetPlatformInfo", 0, [](App& a, const J&) -> J { return a.GetPlatformInfo(); }},
    // Repair of Claude Code session files.
    {"FixSessionThinking", 1, [](App& a, const J& x) -> J { return a.FixSessionThinking(Text(x, 0)); }},
    {"CleanSessionImages", 1, [](App& a, const J& x) -> J { return a.CleanSessionImages(Text(x, 0)); }},
    // Prerequisite installer.
    {"InstallerListItems", 0, [](App& a, const J&) -> J { return J(a.InstallerListItems()); }},
    {"InstallerInstall", 2, [](App& a, const J& x) -> J { return a.InstallerInstall(OptTexts(x.at(0)).value_or(settings::StringList{}), Text(x, 1)); }},
    {"InstallerCancel", 0, [](App& a, const J&) -> J { a.InstallerCancel(); return nullptr; }},
    // Model providers.
    {"GetAllProviders", 0, [](App& a, const J&) -> J { return J(a.GetAllProviders()); }},
    {"SaveProviderConfig", 1, [](App& a, const J& x) -> J { a.SaveProviderConfig(Record<modelcfg::UserProviderConfig>(x, 0)); return nullptr; }},
    {"AddCustomProvider", 1, [](App& a, const J& x) -> J { a.AddCustomProvider(Record<modelcfg::Provider>(x, 0)); return nullptr; }},
    {"DeleteCustomProvider", 1, [](App& a, const J& x) -> J { a.DeleteCustomProvider(Text(x, 0)); return nullptr; }},
    {"FetchModelsFromAPI", 1, [](App& a, const J& x) -> J { return J(a.FetchModelsFromAPI(Text(x, 0))); }},
    {"TestProviderConnection", 1, [](App& a, const J& x) -> J { return a.TestProviderConnection(Text(x, 0)); }},
    {"ProbeModel", 2, [](App& a, const J& x) -> J { return a.ProbeModel(Text(x, 0), Text(x, 1)); }},
    {"GetBuiltinModels", 1, [](App& a, const J& x) -> J { return J(a.GetBuiltinModels(Text(x, 0))); }},
    // One-shot model calls.
    {"SmartAnalyzeProject", 3, [](App& a, const J& x) -> J { return a.SmartAnalyzeProject(Text(x, 0), Text(x, 1), Text(x, 2)); }},
    {"SmartGenerateScript", 5, [](App& a, const J& x) -> J { return a.SmartGenerateScript(Text(x, 0), Text(x, 1), Text(x, 2), Text(x, 3), Text(x, 4)); }},
    // Prompt skills.
    {"ListSkillsForTopic", 1, [](App& a, const J& x) -> J { return J(a.ListSkillsForTopic(Text(x, 0))); }},
    {"MaterializeSkill", 2, [](App& a, const J& x) -> J { return a.MaterializeSkill(Text(x, 0), Text(x, 1)); }},
    {"ListSkills", 0, [](App& a, const J&) -> J { return J(a.ListSkills()); }},
    {"SaveSkill", 1, [](App& a, const J& x) -> J { return J(a.SaveSkill(Record<skillstore::Skill>(x, 0))); }},
    {"DeleteSkill", 1, [](App& a, const J& x) -> J { a.DeleteSkill(Text(x, 0)); return nullptr; }},
    {"ReorderSkills", 1, [](App& a, const J& x) -> J {
       a.ReorderSkills(x.at(0).is_null() ? std::vector<std::string>() : x.at(0).get<std::vector<std::string>>());
       return nullptr;
     }},
    {"SmartCreateSkill", 5, [](App& a, const J& x) -> J { return J(a.SmartCreateSkill(Text(x, 0), Text(x, 1), Text(x, 2), Text(x, 3), Text(x, 4))); }},
    // Cloud account and sync.
    {"CloudGetState", 0, [](App& a, const J&) -> J { return J(a.CloudGetState()); }},
    {"CloudSetAPIBase", 1, [](App& a, const J& x) -> J { a.CloudSetAPIBase(Text(x, 0)); return nullptr; }},
    {"CloudLogin", 3, [](App& a, const J& x) -> J { a.CloudLogin(Text(x, 0), Text(x, 1), Text(x, 2)); return nullptr; }},
    {"CloudRegister", 5, [](App& a, const J& x) -> J { a.CloudRegister(Text(x, 0), Text(x, 1), Text(x, 2), Text(x, 3), Text(x, 4)); return nullptr; }},
    {"CloudLogout", 0, [](App& a, const J&) -> J { a.CloudLogout(); return nullptr; }},
    {"CloudUploadProvider", 1, [](App& a, const J& x) -> J { a.CloudUploadProvider(Text(x, 0)); return nullptr; }},
    {"CloudDeleteProvider", 1, [](App& a, const J& x) -> J { a.CloudDeleteProvider(Text(x, 0)); return nullptr; }},
    {"CloudUploadCommonConfig", 0, [](App& a, const J&) -> J { a.CloudUploadCommonConfig(); return nullptr; }},
    {"CloudSyncDown", 0, [](App& a, const J&) -> J { a.CloudSyncDown(); return nullptr; }},
    {"CloudSyncedCommands", 0, [](App& a, const J&) -> J { return J(a.CloudSyncedCommands()); }},
    // Timers.
    {"ListTimers", 0, [](App& a, const J&) -> J { return OptJson(a.ListTimers()); }},
    {"CreateTimer", 1, [](App& a, const J& x) -> J { return a.CreateTimer(Record<scheduler::Timer>(x, 0)); }},
    {"UpdateTimer", 1, [](App& a, const J& x) -> J { return a.UpdateTimer(Record<scheduler::Timer>(x, 0)); }},
    {"DeleteTimer", 1, [](App& a, const J& x) -> J { a.DeleteTimer(Text(x, 0)); return nullptr; }},
    {"SetTimerEnabled", 2, [](App& a, const J& x) -> J { a.SetTimerEnabled(Text(x, 0), Flag(x, 1)); return nullptr; }},
    {"RunTimerNow", 1, [](App& a, const J& x) -> J { a.RunTimerNow(Text(x, 0)); return nullptr; }},
    {"ListTimerRuns", 2, [](App& a, const J& x) -> J { return OptJson(a.ListTimerRuns(Int(x, 0), Text(x, 1))); }},
    {"CountUnseenTimerFailures", 0, [](App& a, const J&) -> J { return a.CountUnseenTimerFailures(); }},
    {"MarkTimerFailuresSeen", 0, [](App& a, const J&) -> J { a.MarkTimerFailuresSeen(); return nullptr; }},
    {"GetSchedulerConfig", 0, [](App& a, const J&) -> J { return a.GetSchedulerConfig(); }},
    {"SetSchedulerConfig", 1, [](App& a, const J& x) -> J { a.SetSchedulerConfig(Record<scheduler::Config>(x, 0)); return nullptr; }},
    {"SmartCreateTimer", 3, [](App& a, const J& x) -> J { return a.SmartCreateTimer(Text(x, 0), Text(x, 1), Text(x, 2)); }},
    // File panel.
    {"ListDirectory", 1, [](App& a, const J& x) -> J { return fsexplorer::ListingToJson(a.ListDirectory(Text(x, 0))); }},
    {"ListRecentFiles", 3, [](App& a, const J& x) -> J { return J(a.ListRecentFiles(Text(x, 0), Int(x, 1), Int(x, 2))); }},
    {"ReadFileContent", 1, [](App& a, const J& x) -> J { return a.ReadFileContent(Text(x, 0)); }},
    {"GetFileInfo", 1, [](App& a, const J& x) -> J { return a.GetFileInfo(Text(x, 0)); }},
    {"FileExists", 1, [](App& a, const J& x) -> J { return a.FileExists(Text(x, 0)); }},
    {"ListFilesRecursive", 1, [](App& a, const J& x) -> J { return TextsOrNull(a.ListFilesRecursive(Text(x, 0))); }},
    {"SearchEntries", 2, [](App& a, const J& x) -> J { return TextsOrNull(a.SearchEntries(Text(x, 0), Text(x, 1))); }},
    {"RenameFile", 2, [](App& a, const J& x) -> J { a.RenameFile(Text(x, 0), Text(x, 1)); return nullptr; }},
    {"DeleteFile", 2, [](App& a, const J& x) -> J { a.DeleteFile(Text(x, 0), Flag(x, 1)); return nullptr; }},
    {"CheckCopyConflicts", 2, [](App& a, const J& x) -> J { return TextsOrNull(a.CheckCopyConflicts(TextList(x, 0), Text(x, 1))); }},
    {"CopyPathToDir", 3, [](App& a, const J& x) -> J { a.CopyPathToDir(Text(x, 0), Text(x, 1), Text(x, 2)); return nullptr; }},
    {"SSHClipUpload", 2, [](App& a, const J& x) -> J { return a.SSHClipUpload(Text(x, 0), Text(x, 1)); }},
    {"SaveTempImage", 1, [](App& a, const J& x) -> J { return a.SaveTempImage(ImageBytes(x, 0)); }},
    {"ReadImageAsBase64", 1, [](App& a, const J& x) -> J { return a.ReadImageAsBase64(Text(x, 0)); }},
    // Clipboard.
    {"GetClipboardFiles", 0, [](App& a, const J&) -> J { auto f = a.GetClipboardFiles(); return f ? J(*f) : J(); }},
    {"GetClipboardImage", 0, [](App& a, const J&) -> J {
       auto png = a.GetClipboardImage();
       return png ? J(common::Base64Encode(*png)) : J();
     }},
    {"SetClipboardFiles", 1, [](App& a, const J& x) -> J { a.SetClipboardFiles(TextList(x, 0)); return nullptr; }},
    {"ClipboardToolAvailable", 0, [](App& a, const J&) -> J { return a.ClipboardToolAvailable(); }},
    {"ReadLocalImageFile", 1, [](App& a, const J& x) -> J { (void)a.ReadLocalImageFile(Text(x, 0)); return nullptr; }},
    {"PasteClipboardFilesInto", 1, [](App& a, const J& x) -> J { return J(a.PasteClipboardFilesInto(Text(x, 0))); }},
    {"SelectDirectory", 1, [](App& a, const J& x) -> J { return a.SelectDirectory(Text(x, 0)); }},
    {"SelectFile", 0, [](App& a, const J&) -> J { return a.SelectFile(); }},
    // Desktop launchers.
    {"OpenWithDefault", 1, [](App& a, const J& x) -> J { a.OpenWithDefault(Text(x, 0)); return nullptr; }},
    {"RunExecutableFile", 1, [](App& a, const J& x) -> J { a.RunExecutableFile(Text(x, 0)); return nullptr; }},
    {"IsExecutableFile", 1, [](App& a, const J& x) -> J { return a.IsExecutableFile(Text(x, 0)); }},
    {"OpenURL", 1, [](App& a, const J& x) -> J { a.OpenURL(Text(x, 0)); return nullptr; }},
    {"OpenInExplorer", 1, [](App& a, const J& x) -> J { a.OpenInExplorer(Text(x, 0)); return nullptr; }},
    {"OpenWithNotepad", 1, [](App& a, const J& x) -> J { a.OpenWithNotepad(Text(x, 0)); return nullptr; }},
    {"OpenWindowsProperties", 1, [](App& a, const J& x) -> J { a.OpenWindowsProperties(Text(x, 0)); return nullptr; }},
    {"ShowShellContextMenu", 1, [](App& a, const J& x) -> J { a.ShowShellContextMenu(Text(x, 0)); return nullptr; }},
    {"OpenTerminalDetected", 1, [](App& a, const J& x) -> J { a.OpenTerminalDetected(Text(x, 0)); return nullptr; }},
    {"OpenWithExternalTool", 2, [](App& a, const J& x) -> J { a.OpenWithExternalTool(Text(x, 0), Text(x, 1)); return nullptr; }},
    {"OpenTerminalAt", 2, [](App& a, const J& x) -> J { a.OpenTerminalAt(Text(x, 0), Text(x, 1)); return nullptr; }},
    {"ExecuteFile", 2, [](App& a, const J& x) -> J { a.ExecuteFile(Text(x, 0), Text(x, 1)); return nullptr; }},
    {"GetFileExecutors", 1, [](App& a, const J& x) -> J { return ListOrNull(a.GetFileExecutors(Text(x, 0))); }},
    {"RunCommandInDir", 2, [](App& a, const J& x) -> J { a.RunCommandInDir(Text(x, 0), Text(x, 1)); return nullptr; }},
    {"RunShellCommandInDir", 2, [](App& a, const J& x) -> J { a.RunShellCommandInDir(Text(x, 0), Text(x, 1)); return nullptr; }},
    // Remote editing through local copies.
    {"SftpEditPending", 0, [](App& a, const J&) -> J { return a.SftpEditPending(); }},
    {"SftpEditConfirmPush", 1, [](App& a, const J& x) -> J { a.SftpEditConfirmPush(Text(x, 0)); return nullptr; }},
    {"SftpEditSkip", 1, [](App& a, const J& x) -> J { a.SftpEditSkip(Text(x, 0)); return nullptr; }},
    // Run configurations.
    {"HasRunConfig", 1, [](App& a, const J& x) -> J { return a.HasRunConfig(Text(x, 0)); }},
    {"GetRunConfigs", 1, [](App& a, const J& x) -> J { return ListOrNull(a.GetRunConfigs(Text(x, 0))); }},
    {"SaveRunConfigs", 2, [](App& a, const J& x) -> J { a.SaveRunConfigs(Text(x, 0), RunConfigList(x, 1)); return nullptr; }},
    {"RunProject", 1, [](App& a, const J& x) -> J { a.RunProject(Text(x, 0)); return nullptr; }},
    {"RunProjectByName", 2, [](App& a, const J& x) -> J { a.RunProjectByName(Text(x, 0), Text(x, 1)); return nullptr; }},
    // Directory watchers.
    {"StartWatch", 1, [](App& a, const J& x) -> J { a.StartWatch(Text(x, 0)); return nullptr; }},
    {"StopWatch", 1, [](App& a, const J& x) -> J { a.StopWatch(Text(x, 0)); return nullptr; }},
    {"WatchAddDir", 2, [](App& a, const J& x) -> J { a.WatchAddDir(Text(x, 0), Text(x, 1)); return nullptr; }},
    {"WatchRemoveDir", 2, [](App& a, const J& x) -> J { a.WatchRemoveDir(Text(x, 0), Text(x, 1)); return nullptr; }},
};

}  // namespace

common::Json CallBinding(App& app, const std::string& method, const common::Json& args) {
  for (const auto& b : kBindings) {
    if (method != b.name) continue;
    if (!args.is_array() && !args.is_null()) {
      throw common::Error(fmt::format("{}: 参数必须是数组", method));
    }
    std::size_t given = args.is_array() ? args.size() : 0;
    if (given != b.arg_count) {
      throw common::Error(
          fmt::format("{}: 需要 {} 个参数，收到 {} 个", method, b.arg_count, given));
    }
    try {
      return b.handler(app, args);
    } catch (const common::Json::exception& e) {
      throw common::Error::Wrap(fmt::format("{}: 参数无效", method), e);
    } catch (const BadArgument& e) {
      throw common::Error::Wrap(fmt::format("{}: 参数无效", method), e);
    }
  }
  throw common::Error(fmt::format("未知的方法: {}", method));
}

std::string CallOrderKey(const std::string& method, const common::Json& args) {
  for (const auto& b : kBindings) {
    if (method != b.name) continue;
    if (b.order != Order::kPerTopic || !args.is_array() || args.empty()) return {};
    const auto& topic = args.front();
    return topic.is_string() ? topic.get<std::string>() : std::string();
  }
  return {};
}

std::vector<std::string> BindingNames() {
  std::vector<std::string> names;
  for (const auto& b : kBindings) names.emplace_back(b.name);
  return names;
}

}  // namespace pendrel::app
