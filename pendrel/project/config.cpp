/*
 * Converts a project's settings between JSON and the Config record, and answers lookups on that
 * record. Decoding walks the input's keys: those in kKnownKeys go through DecodeKnown into typed
 * fields, the rest are kept in extra. Encoding writes the typed fields first and then extra, so
 * settings this code does not know survive a load and save. The getters prefer the per-tool map
 * and the run list, and fall back to the single sessionId and runConfig fields when those have
 * nothing to offer. SSH passwords are held in sealed form and opened only when GetSSHCred is
 * called.
 */
#include "pendrel/project/config.h"

#include <array>
#include <exception>

#include <fmt/format.h>

#include "pendrel/project/sshkey.h"

namespace pendrel::project {
namespace {

using common::Json;

constexpr int kDefaultSSHPort = 22;
// The one tool whose session lookup may fall back to the single sessionId field.
constexpr std::string_view kLegacySessionTool = "claude-code";
constexpr std::string_view kUnnamedRunConfig = "默认";

// Keys the record owns; an unknown key of the same name is never written back.
constexpr std::array<std::string_view, 9> kKnownKeys = {
    "toolId",     "sessionId",     "sessionIds", "acpModes",        "runConfig",
    "runConfigs", "cloudPlatform", "sshCreds",   "sshStartupScript"};

bool IsKnownKey(std::string_view key) {
  for (std::string_view known : kKnownKeys) {
    if (key == known) return true;
  }
  return false;
}

constexpr common::StrictFields kFields("项目配置");

// Null is accepted at both levels: a null value gives an empty map, and a null entry becomes empty
// text. For example, {"a": null, "b": "x"} gives a = "" and b = "x", while a number as an entry is
// reported as a type error under the outer key.
std::map<std::string, std::string> TextMapOf(const Json& value, std::string_view key) {
  std::map<std::string, std::string> out;
  if (value.is_null()) return out;
  kFields.RequireObject(value, key);
  for (const auto& [name, entry] : value.items()) {
    if (entry.is_null()) {
      out[name] = "";
    } else if (entry.is_string()) {
      out[name] = entry.get<std::string>();
    } else {
      kFields.ThrowType(key, "文本");
    }
  }
  return out;
}

Json TextMapJson(const std::map<std::string, std::string>& map) {
  Json out = Json::object();
  for (const auto& [name, value] : map) out[name] = value;  // std::map: ascending order
  return out;
}

// A new key needs a branch here, an entry in kKnownKeys and a line in to_json. Listed in
// kKnownKeys without a branch, its value would be dropped, because known keys never reach extra.
void DecodeKnown(const std::string& key, const Json& value, Config& c) {
  if (key == "toolId" || key == "sessionId" || key == "sshStartupScript") {
    if (!value.is_null() && !value.is_string()) kFields.ThrowType(key, "文本");
    std::string text = value.is_null() ? "" : value.get<std::string>();
    // The key matches just one of the three names, so text is moved from only once.
    if (key == "toolId") c.toolId = std::move(text);
    if (key == "sessionId") c.sessionId = std::move(text);
    if (key == "sshStartupScript") c.sshStartupScript = std::move(text);
  } else if (key == "sessionIds") {
    c.sessionIds = TextMapOf(value, key);
  } else if (key == "acpModes") {
    c.acpModes = TextMapOf(value, key);
  } else if (key == "runConfig") {
    c.runConfig.reset();
    // from_json would turn null into a blank RunConfig, so null is stopped here to leave the
    // optional unset.
    if (!value.is_null()) c.runConfig = value.get<RunConfig>();
  } else if (key == "runConfigs") {
    c.runConfigs.clear();
    if (value.is_null()) return;
    if (!value.is_array()) kFields.ThrowType(key, "列表");
    for (const Json& entry : value) c.runConfigs.push_back(entry.get<RunConfig>());
  } else if (key == "cloudPlatform") {
    c.cloudPlatform.reset();
    if (!value.is_null()) c.cloudPlatform = value.get<CloudPlatform>();
  } else if (key == "sshCreds") {
    c.sshCreds.clear();
    if (value.is_null()) return;
    kFields.RequireObject(value, key);
    for (const auto& [name, entry] : value.items()) c.sshCreds[name] = entry.get<SSHCred>();
  }
}

}  // namespace

// Port 0 stands for the default, so ("root", "box", 0) and ("root", "box", 22) both give
// "root@box:22" and share one credential.
std::string SSHCredKey(std::string_view user, std::string_view host, int port) {
  return fmt::format("{}@{}:{}", user, host, port == 0 ? kDefaultSSHPort : port);
}

NoSSHCredError::NoSSHCredError() : common::Error("没有保存的 SSH 凭据") {}
SSHCredDecryptError::SSHCredDecryptError()
    : common::Error("SSH 凭据解密失败（硬件指纹/账号变化），需要重新输入密码") {}

// An empty entry in the map counts as missing, so it does not hide the fallback.
std::string Config::GetSessionID(std::string_view tool_id) const {
  auto it = sessionIds.find(std::string(tool_id));
  if (it != sessionIds.end() && !it->second.empty()) return it->second;
  if (tool_id == kLegacySessionTool) return sessionId;
  return "";
}

void Config::SetSessionID(std::string_view tool_id, std::string_view id) {
  sessionIds[std::string(tool_id)] = std::string(id);
  // Without this, storing an empty id for kLegacySessionTool would have no effect: GetSessionID
  // would skip the empty entry and return the old sessionId.
  sessionId.clear();
}

std::string Config::GetACPMode(std::string_view tool_id) const {
  auto it = acpModes.find(std::string(tool_id));
  return it == acpModes.end() ? "" : it->second;
}

void Config::SetACPMode(std::string_view tool_id, std::string_view mode_id) {
  acpModes[std::string(tool_id)] = std::string(mode_id);
}

// Replaces any entry already under the key. SSHCred::password holds the sealed text, which is also
// what to_json writes.
void Config::SetSSHCred(const std::string& key, std::string_view password) {
  std::string sealed = SealPassword(MachineKey(), password);  // throws before storing
  sshCreds[key] = SSHCred{std::move(sealed)};
}

// The two errors let a caller tell a missing entry from one that cannot be opened. The lookup
// stays outside the try block so that NoSSHCredError is not turned into SSHCredDecryptError; a
// failure in MachineKey is.
std::string Config::GetSSHCred(const std::string& key) const {
  auto it = sshCreds.find(key);
  if (it == sshCreds.end()) throw NoSSHCredError();
  try {
    return OpenPassword(MachineKey(), it->second.password);
  } catch (const std::exception&) {
    throw SSHCredDecryptError();  // the cause says nothing the user can act on
  }
}

bool Config::HasSSHCred(const std::string& key) const { return sshCreds.contains(key); }

void Config::DeleteSSHCred(const std::string& key) { sshCreds.erase(key); }

// A non-empty list wins outright and runConfig is then ignored. Otherwise a runConfig with a
// command becomes a list of one: command "make" with no name comes back named kUnnamedRunConfig
// and marked as default. The changes are made on a copy, so the record itself stays as loaded.
std::vector<RunConfig> Config::GetRunConfigs() const {
  if (!runConfigs.empty()) return runConfigs;
  if (!runConfig || runConfig->command.empty()) return {};
  RunConfig legacy = *runConfig;
  if (legacy.name.empty()) legacy.name = kUnnamedRunConfig;
  legacy.isDefault = true;
  return {legacy};
}

// The first marked entry wins, even if several are marked; with none marked, the first in the list
// is used.
std::optional<RunConfig> Config::DefaultRunConfig() const {
  std::vector<RunConfig> list = GetRunConfigs();
  for (const RunConfig& r : list) {
    if (r.isDefault) return r;
  }
  if (list.empty()) return std::nullopt;
  return list.front();
}

void to_json(Json& j, const RunConfig& r) {
  j = Json::object();
  j["name"] = r.name;
  j["command"] = r.command;
  common::SetIfNotEmpty(j, "workDir", r.workDir);
  if (r.isDefault) j["isDefault"] = true;
  common::SetIfNotEmpty(j, "preRunScript", r.preRunScript);
  j["silentLaunch"] = r.silentLaunch;
}

void from_json(const Json& j, RunConfig& r) {
  r = RunConfig{};
  if (j.is_null()) return;
  kFields.RequireObject(j, "runConfig");
  r.name = kFields.Text(j, "name");
  r.command = kFields.Text(j, "command");
  r.workDir = kFields.Text(j, "workDir");
  r.isDefault = kFields.Bool(j, "isDefault");
  r.preRunScript = kFields.Text(j, "preRunScript");
  r.silentLaunch = kFields.Bool(j, "silentLaunch");
}

// enabled is written even when false, so a disabled platform without URLs still encodes as an
// object and stays distinct from an unset one.
void to_json(Json& j, const CloudPlatform& c) {
  j = Json::object();
  j["enabled"] = c.enabled;
  common::SetIfNotEmpty(j, "gitUrl", c.gitUrl);
  common::SetIfNotEmpty(j, "issueUrl", c.issueUrl);
  common::SetIfNotEmpty(j, "bugUrl", c.bugUrl);
}

void from_json(const Json& j, CloudPlatform& c) {
  c = CloudPlatform{};
  if (j.is_null()) return;
  kFields.RequireObject(j, "cloudPlatform");
  c.enabled = kFields.Bool(j, "enabled");
  c.gitUrl = kFields.Text(j, "gitUrl");
  c.issueUrl = kFields.Text(j, "issueUrl");
  c.bugUrl = kFields.Text(j, "bugUrl");
}

void to_json(Json& j, const SSHCred& c) { j = Json{{"password", c.password}}; }

void from_json(const Json& j, SSHCred& c) {
  c = SSHCred{};
  if (j.is_null()) return;
  kFields.RequireObject(j, "sshCreds");
  c.password = kFields.Text(j, "password");
}

void to_json(Json& j, const Config& c) {
  j = Json::object();
  common::SetIfNotEmpty(j, "toolId", c.toolId);
  common::SetIfNotEmpty(j, "sessionId", c.sessionId);
  if (!c.sessionIds.empty()) j["sessionIds"] = TextMapJson(c.sessionIds);
  if (!c.acpModes.empty()) j["acpModes"] = TextMapJson(c.acpModes);
  // Writes the field as held, not the result of GetRunConfigs, so the filled-in name and default
  // mark are not saved.
  if (c.runConfig) j["runConfig"] = *c.runConfig;
  if (!c.runConfigs.empty()) j["runConfigs"] = c.runConfigs;
  if (c.cloudPlatform) j["cloudPlatform"] = *c.cloudPlatform;
  if (!c.sshCreds.empty()) {
    Json creds = Json::object();
    for (const auto& [key, cred] : c.sshCreds) creds[key] = cred;
    j["sshCreds"] = std::move(creds);
  }
  common::SetIfNotEmpty(j, "sshStartupScript", c.sshStartupScript);
  if (!c.extra.is_object()) return;
  for (const auto& [key, value] : c.extra.items()) {
    // Without the check, a toolId inside extra would overwrite the one written above, or bring
    // back one left out for being empty.
    if (!IsKnownKey(key)) j[key] = value;
  }
}

void from_json(const Json& j, Config& c) {
  // Resetting first keeps old values from surviving under keys the input lacks. If a later key
  // fails to decode, c is left with only the keys handled before it.
  c = Config{};
  if (j.is_null()) return;
  kFields.RequireObject(j, "project.json");
  for (const auto& [key, value] : j.items()) {
    if (IsKnownKey(key)) {
      DecodeKnown(key, value, c);
    } else {
      c.extra[key] = value;
    }
  }
}

}  // namespace pendrel::project
