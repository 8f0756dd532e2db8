// Session set-up, authentication and the configuration options of an agent.

#include "common/error.h"
#include "common/gofmt.h"
#include "common/utf8.h"
#include "pendrel/acp/client.h"
#include "pendrel/acp/wire.h"
#include "pendrel/sshfs/paths.h"

namespace pendrel::acp {

namespace {

using common::Json;

constexpr std::int64_t kMethodNotFound = -32601;
constexpr std::int64_t kInvalidParams = -32602;

std::string TextMember(const Json& j, const char* key) {
  return j.is_object() ? common::GetString(j, key) : std::string();
}

// The current value of an option as the front end shows it: texts only.
std::string CurrentText(const Json& option) {
  auto it = option.find("currentValue");
  return it != option.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One option re-encoded with the members the front end reads.
Json ViewOption(const Json& option) {
  Json out = {{"id", TextMember(option, "id")}, {"name", TextMember(option, "name")}};
  common::SetIfNotEmpty(out, "description", TextMember(option, "description"));
  common::SetIfNotEmpty(out, "category", TextMember(option, "category"));
  out["type"] = TextMember(option, "type");
  out["currentValue"] = option.contains("currentValue") ? option["currentValue"] : Json();
  Json values;  // null when the agent gave no list
  if (option.contains("options") && option["options"].is_array()) {
    values = Json::array();
    for (const Json& v : option["options"]) {
      Json entry = {{"value", TextMember(v, "value")}, {"name", TextMember(v, "name")}};
      common::SetIfNotEmpty(entry, "description", TextMember(v, "description"));
      values.push_back(std::move(entry));
    }
  }
  out["options"] = std::move(values);
  return out;
}

bool HasValues(const Json& option) {
  return option.contains("options") && option["options"].is_array() && !option["options"].empty();
}

Json ModesView(const Json& option) {
  Json modes = Json::array();
  if (HasValues(option)) {
    for (const Json& v : option["options"]) {
      modes.push_back({{"id", TextMember(v, "value")},
                       {"name", TextMember(v, "name")},
                       {"description", TextMember(v, "description")}});
    }
  }
  return {{"availableModes", std::move(modes)}, {"currentModeId", CurrentText(option)}};
}

Json ModelsView(const Json& option) {
  Json models = Json::array();
  if (HasValues(option)) {
    for (const Json& v : option["options"]) {
      models.push_back({{"modelId", TextMember(v, "value")}, {"name", TextMember(v, "name")}});
    }
  }
  return {{"availableModels", std::move(models)}, {"currentModelId", CurrentText(option)}};
}

std::string AgentErrorText(const std::string& raw, const std::string& message) {
  return message.empty() ? raw : message;
}

}  // namespace

std::optional<Client::AgentError> Client::agentErrorOf(const std::string& raw) {
  Json j = parseRaw(raw);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("code");
  if (it == j.end() || !it->is_number_integer() || it->get<std::int64_t>() == 0) {
    return std::nullopt;
  }
  return AgentError{it->get<std::int64_t>(), TextMember(j, "message")};
}

Json Client::parseRaw(const std::string& raw) {
  if (raw.empty()) return Json();
  try {
    return common::ParseJson(raw);
  } catch (const std::exception&) {
    return Json();
  }
}

std::string Client::encodeRaw(const Json& value) { return EncodeWire(value); }

bool Client::initialize() {
  Json params = {{"protocolVersion", 1},
                 {"clientCapabilities", Json::object()},
                 {"clientInfo", {{"name", "Pendrel"}, {"version", "3.0.0"}}}};
  std::string raw = call("initialize", params, kInitializeTimeout);
  if (auto err = agentErrorOf(raw)) {
    throw common::Error("initialize 失败: " + AgentErrorText(raw, err->message));
  }
  Json result = parseRaw(raw);
  if (!result.is_object()) result = Json::object();

  Json meta;
  if (result.contains("capabilities") && result["capabilities"].is_object()) {
    meta = result["capabilities"].value("_meta", Json());
  }
  resetOrvaneWidget(meta);

  const Json caps = result.value("agentCapabilities", Json());
  if (caps.is_object() && caps.contains("sessionCapabilities") &&
      caps["sessionCapabilities"].is_object() && caps["sessionCapabilities"].contains("fork")) {
    can_fork_ = true;
    logf("[acp:{}] session/fork supported", ShortID());
  }

  const Json methods = result.value("authMethods", Json());
  if (!methods.is_array() || methods.empty()) return false;
  logf("[acp:{}] {} auth methods available (will try session first)", ShortID(), methods.size());
  Json list = Json::array();
  for (const Json& m : methods) {
    Json description;
    if (m.is_object() && m.contains("description") && m["description"].is_string()) {
      description = m["description"];
    }
    list.push_back({{"id", TextMember(m, "id")},
                    {"name", TextMember(m, "name")},
                    {"description", std::move(description)}});
  }
  std::lock_guard lock(auth_mu_);
  auth_methods_json_ = encodeRaw(list);
  return true;
}

std::optional<std::string> Client::trySessionCall(const std::string& method, const Json& params,
                                                  std::string& why) {
  std::string raw;
  try {
    raw = call(method, params, kSessionTimeout);
  } catch (const std::exception& e) {
    why = e.what();
    return std::nullopt;
  }
  if (auto err = agentErrorOf(raw)) {
    why = fmt::format("RPC {}: {}", err->code, AgentErrorText(raw, err->message));
    return std::nullopt;
  }
  return raw;
}

void Client::adoptSession(const std::string& session_id, const std::string& raw) {
  {
    std::lock_guard lock(state_mu_);
    session_id_ = session_id;
    session_info_ = raw;
  }
  emit(EventKind::kSession, raw);
  applyEmbeddedConfigOptions(raw);
}

void Client::setupSession(const std::string& existing_session_id) {
  const std::string cwd = acpCwd();
  std::string why;
  if (!existing_session_id.empty()) {
    is_restoring_ = true;
    Json params = {{"sessionId", existing_session_id}, {"cwd", cwd}, {"mcpServers", Json::array()}};
    if (auto raw = trySessionCall("session/load", params, why)) {
      std::string id = TextMember(parseRaw(*raw), "sessionId");
      if (id.empty()) id = existing_session_id;
      logf("[acp:{}] session restored: {} (ignoring replay)", ShortID(), id);
      adoptSession(id, *raw);
      return;
    }
    is_restoring_ = false;
    logf("[acp:{}] session/load failed for {}, creating new: {}", ShortID(), existing_session_id,
         why);
  }

  if (is_sub_topic_ && can_fork_ && !parent_session_id_.empty()) {
    logf("[acp:{}] sub-topic: forking from parent session {}", ShortID(), parent_session_id_);
    Json params = {{"sessionId", parent_session_id_}, {"cwd", cwd}};
    auto raw = trySessionCall("session/fork", params, why);
    std::string id = raw ? TextMember(parseRaw(*raw), "sessionId") : std::string();
    if (raw && !id.empty()) {
      logf("[acp:{}] session forked: {}", ShortID(), id);
      adoptSession(id, *raw);
      return;
    }
    if (raw) why = "no sessionId in reply";
    logf("[acp:{}] session/fork failed, falling back to session/new: {}", ShortID(), why);
  }

  std::string raw;
  try {
    raw = call("session/new", {{"cwd", cwd}, {"mcpServers", Json::array()}}, kSessionTimeout);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("创建 ACP session 失败", e);
  }
  if (auto err = agentErrorOf(raw)) {
    throw common::Error("创建 ACP session 失败: " + AgentErrorText(raw, err->message));
  }
  std::string id = TextMember(parseRaw(raw), "sessionId");
  logf("[acp:{}] session created: {}", ShortID(), id);
  adoptSession(id, raw);
}

std::string Client::acpCwd() const {
  const bool windows = remote_os_ == "windows";
  if (!remote_cwd_.empty()) return windows ? sshfs::ToWindowsPath(remote_cwd_) : remote_cwd_;
  if (work_dir_.starts_with("ssh://")) {
    try {
      std::string path = sshfs::ParseRemotePath(work_dir_).Path;
      return windows ? sshfs::ToWindowsPath(path) : path;
    } catch (const common::Error&) {
      // Not a usable remote path: announce it as written.
    }
  }
  return work_dir_;
}

void Client::RespondAuth(const std::string& method_id) {
  std::string existing;
  {
    std::lock_guard lock(auth_mu_);
    if (!needs_auth_) return;
    needs_auth_ = false;
    existing = exist_session_id_;
  }
  if (method_id.empty()) {
    logf("[acp:{}] user cancelled auth", ShortID());
    Stop();
    return;
  }
  // The sign-in may take minutes: the caller must not wait for it.
  const bool started = exec_->Spawn("acp auth", [self = shared_from_this(), method_id, existing] {
    self->runAuth(method_id, existing);
  });
  if (!started) logf("[acp:{}] auth not started: shutting down", ShortID());
}

void Client::runAuth(const std::string& method_id, const std::string& existing_session_id) {
  logf("[acp:{}] starting auth with method: {}", ShortID(), method_id);
  std::string failure;
  try {
    std::string raw = call("authenticate", {{"methodId", method_id}}, kAuthenticateTimeout);
    if (auto err = agentErrorOf(raw)) {
      failure = err->message.empty()
                    ? "authenticate RPC error: " + raw
                    : fmt::format("authenticate RPC error {}: {}", err->code, err->message);
    }
  } catch (const std::exception& e) {
    failure = common::Error::Wrap("authenticate 调用失败", e).what();
  }
  if (!failure.empty()) {
    logf("[acp:{}] auth failed: {}", ShortID(), failure);
    emit(EventKind::kStderr, "认证失败: " + failure);
    emit(EventKind::kStatus, "auth_failed");
    Stop();
    return;
  }
  logf("[acp:{}] auth via authenticate completed", ShortID());
  try {
    setupSession(existing_session_id);
  } catch (const std::exception& e) {
    logf("[acp:{}] session setup after auth failed: {}", ShortID(), e.what());
    emit(EventKind::kStderr, std::string("认证完成后创建会话失败: ") + e.what());
    emit(EventKind::kStatus, "session_failed");
    Stop();
  }
}

void Client::applyConfigOptions(const std::string& raw) {
  Json j = parseRaw(raw);
  if (!j.is_object() || !j.contains("configOptions") || j["configOptions"].is_null()) return;
  const Json& options = j["configOptions"];
  if (!options.is_array()) return;
  for (const Json& o : options) {
    if (!o.is_object()) return;  // the list does not decode: keep the old view
  }
  Json view = {{"configOptions", Json::array()}};
  bool model_values = false;
  for (const Json& o : options) {
    view["configOptions"].push_back(ViewOption(o));
    const std::string id = TextMember(o, "id");
    if (id == "mode") view["modes"] = ModesView(o);
    if (id == "model") {
      view["models"] = ModelsView(o);
      model_values = model_values || HasValues(o);
    }
  }
  if (model_values) {
    std::unique_lock lock(config_mu_);
    has_model_options_ = true;
  }
  std::string encoded = encodeRaw(view);
  {
    std::lock_guard lock(state_mu_);
    config_session_info_ = encoded;
  }
  emit(EventKind::kSession, encoded);
}

void Client::applyEmbeddedConfigOptions(const std::string& raw_session_result) {
  Json j = parseRaw(raw_session_result);
  if (!j.is_object() || !j.contains("configOptions") || j["configOptions"].is_null()) return;
  applyConfigOptions(encodeRaw(Json{{"configOptions", j["configOptions"]}}));
}

bool Client::EnsureModelOptions(const std::vector<std::map<std::string, std::string>>& models,
                                const std::string& current_model_id) {
  if (models.empty()) return false;
  {
    std::unique_lock lock(config_mu_);
    if (has_model_options_) return false;
    has_model_options_ = true;
  }
  Json list = Json::array();
  for (const auto& m : models) {
    Json entry = Json::object();
    for (const auto& [k, v] : m) entry[k] = v;
    list.push_back(std::move(entry));
  }
  std::string encoded = encodeRaw(Json{
      {"models", {{"availableModels", std::move(list)}, {"currentModelId", current_model_id}}}});
  {
    std::lock_guard lock(state_mu_);
    config_session_info_ = encoded;
  }
  emit(EventKind::kSession, encoded);
  return true;
}

std::string Client::setWithFallback(const std::string& config_id, const std::string& value,
                                    const std::string& fallback_method, Json fallback_params) {
  const std::string sid = GetSessionID();
  if (sid.empty()) throw common::Error("no active session");
  std::string raw =
      call("session/set_config_option",
           {{"sessionId", sid}, {"configId", config_id}, {"value", value}}, kSetterTimeout);
  auto err = agentErrorOf(raw);
  if (err && (err->code == kMethodNotFound || err->code == kInvalidParams)) {
    Json params = {{"sessionId", sid}};
    params.update(fallback_params);
    raw = call(fallback_method, params, kSetterTimeout);
    err = agentErrorOf(raw);
  }
  if (!err) applyConfigOptions(raw);
  return raw;
}

std::string Client::SetModel(const std::string& model_id, const std::string& provider_id) {
  Json fallback = {{"modelId", model_id}};
  if (!provider_id.empty()) fallback["providerId"] = provider_id;
  return setWithFallback("model", model_id, "session/set_model", std::move(fallback));
}

std::string Client::SetMode(const std::string& mode_id) {
  return setWithFallback("mode", mode_id, "session/set_mode", {{"modeId", mode_id}});
}

std::string Client::SetConfigOption(const std::string& option_id, const std::string& value) {
  const std::string sid = GetSessionID();
  if (sid.empty()) throw common::Error("no active session");
  if (common::TrimSpace(option_id).empty()) throw common::Error("config option id is empty");
  std::string raw =
      call("session/set_config_option",
           {{"sessionId", sid}, {"configId", option_id}, {"value", value}}, kSetterTimeout);
  auto err = agentErrorOf(raw);
  if (!err) {
    applyConfigOptions(raw);
    return raw;
  }
  if (err->message.empty()) {
    throw common::Error(
        fmt::format("ACP set config option {} failed: {}", common::Quote(option_id), raw));
  }
  throw common::Error(fmt::format("ACP set config option {} failed ({}): {}",
                                  common::Quote(option_id), err->code, err->message));
}

void Client::EmitSessionInfo() {
  std::string session, config, commands, widget;
  {
    std::lock_guard lock(state_mu_);
    session = session_info_;
    config = config_session_info_;
    commands = commands_info_;
  }
  {
    std::shared_lock lock(widget_mu_);
    widget = orvane_widget_state_;
  }
  if (!session.empty()) emit(EventKind::kSession, session);
  if (!config.empty()) emit(EventKind::kSession, config);
  if (!commands.empty()) emit(EventKind::kCommands, commands);
  if (!widget.empty()) emit(EventKind::kOrvaneWidget, widget);
}

void Client::Cancel() {
  const std::string sid = GetSessionID();
  if (!sid.empty()) sendNotification("session/cancel", {{"sessionId", sid}});
  // A cancelled turn's permission requests are answered "cancelled" by the client: an
  // agent waiting on one would otherwise keep the turn open.
  std::map<std::string, HeldPermission> held;
  {
    std::lock_guard lock(perm_mu_);
    held.swap(perm_ids_);
  }
  for (const auto& [key, request] : held) {
    answerPermission(key.substr(std::string_view("perm:").size()), request.id, "");
  }
}

}  // namespace pendrel::acp
