// The cloud account and configuration sync for the front end: chosen providers (row and
// the user's settings, key included), the nine common settings and the global skills go
// up as documents of the cloud client and come down on another machine.
//
// A sync down or a logout loses nothing for good: before it rewrites providers_user.json,
// settings.json or skills.json the old content is kept as "<file>.before-sync" (0600). The
// commands that come down with the settings (a tool's command, arguments, agent command
// and set-up script; external tools, terminals and file executors) are logged by tool and
// field and listed for the page, which can keep the local ones; a sync starts nothing.

#include <algorithm>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fileio.h"
#include "common/log.h"
#include "pendrel/app/app.h"
#include "pendrel/cloudsync/client.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/settings/store.h"
#include "pendrel/skillstore/skillstore.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using common::Json;

struct Bundle {
  modelcfg::Provider provider;
  modelcfg::UserProviderConfig config;
};

Json BundleJson(const Bundle& b) { return Json{{"provider", b.provider}, {"config", b.config}}; }

Bundle DecodeBundle(const Json& j) {
  if (!j.is_object()) throw common::Error("载荷不是对象");
  Bundle b;
  if (auto it = j.find("provider"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw common::Error("provider 不是对象");
    b.provider = it->get<modelcfg::Provider>();
  }
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw common::Error("config 不是对象");
    b.config = it->get<modelcfg::UserProviderConfig>();
  }
  return b;
}

constexpr const char* kCommonKeys[] = {"tools",        "previewExtensions", "externalTools",
                                       "terminals",    "fileExecutors",     "smartHooks",
                                       "closeAction",  "tagOrder",          "notifySoundOn"};

Json CommonSettingsJson(const settings::Settings& s) {
  const Json all = s;
  Json out = Json::object();
  for (const char* key : kCommonKeys) {
    if (auto it = all.find(key); it != all.end()) out[key] = *it;
  }
  if (!s.notifySoundOn) out.erase("notifySoundOn");
  return out;
}

// The nine members of a cloud document over a copy of the local settings; a member the
// document lacks becomes empty or unset.
settings::Settings ApplyCommonSettings(const settings::Settings& local, const Json& doc) {
  if (!doc.is_object()) throw common::Error("载荷不是对象");
  Json only = Json::object();
  for (const char* key : kCommonKeys) {
    if (auto it = doc.find(key); it != doc.end()) only[key] = *it;
  }
  const settings::Settings cloud = only.get<settings::Settings>();
  settings::Settings s = local;
  s.tools = cloud.tools;
  s.previewExtensions = cloud.previewExtensions;
  s.externalTools = cloud.externalTools;
  s.terminals = cloud.terminals;
  s.fileExecutors = cloud.fileExecutors;
  s.smartHooks = cloud.smartHooks;
  s.closeAction = cloud.closeAction;
  s.tagOrder = cloud.tagOrder;
  s.notifySoundOn = cloud.notifySoundOn;
  return s;
}

std::string IdOf(const settings::CLITool& t) { return t.ID; }
std::string NameOf(const settings::CLITool& t) { return t.Name; }
std::string IdOf(const settings::ExternalTool& t) { return t.id; }
std::string NameOf(const settings::ExternalTool& t) { return t.name; }
std::string IdOf(const settings::Terminal& t) { return t.id; }
std::string NameOf(const settings::Terminal& t) { return t.name; }
std::string IdOf(const settings::FileExecutor& t) { return t.id; }
std::string NameOf(const settings::FileExecutor& t) { return t.name; }

Json ArgsJson(const settings::OptStringList& a) { return a ? Json(*a) : Json(nullptr); }

template <typename T, typename Fields>
void DiffSection(const std::string& section, const std::vector<T>& before, const std::vector<T>& after,
                 const Fields& fields, std::vector<SyncedCommand>& out) {
  for (const T& now : after) {
    const T* old = nullptr;
    for (const T& b : before) {
      if (IdOf(b) == IdOf(now)) old = &b;
    }
    for (const auto& [field, get] : fields) {
      const Json to = get(now);
      const Json from = old ? get(*old) : Json(nullptr);
      if (to == from) continue;
      if (!old && (to.is_null() || to == Json("") || to == Json::array())) continue;
      out.push_back({section, IdOf(now), NameOf(now), field, from, to, old != nullptr});
    }
  }
}

}  // namespace


void to_json(Json& j, const SyncedCommand& c) {
  j = Json{{"section", c.section}, {"id", c.id},         {"name", c.name},
           {"field", c.field},     {"local", c.local},   {"cloud", c.cloud},
           {"existedLocally", c.existedLocally}};
}

std::vector<SyncedCommand> DiffSyncedCommands(const settings::Settings& before, const settings::Settings& after) {
  std::vector<SyncedCommand> out;
  using Tool = settings::CLITool;
  const std::vector<std::pair<std::string, std::function<Json(const Tool&)>>> tool_fields{
      {"command", [](const Tool& t) { return Json(t.Command); }},
      {"args", [](const Tool& t) { return ArgsJson(t.Args); }},
      {"acpCommand", [](const Tool& t) { return Json(t.ACPCommand); }},
      {"acpArgs", [](const Tool& t) { return ArgsJson(t.ACPArgs); }},
      {"setupScript", [](const Tool& t) { return Json(t.SetupScript); }},
  };
  DiffSection("tools", before.tools, after.tools, tool_fields, out);
  using Ext = settings::ExternalTool;
  DiffSection("externalTools", before.externalTools, after.externalTools,
              std::vector<std::pair<std::string, std::function<Json(const Ext&)>>>{
                  {"command", [](const Ext& t) { return Json(t.command); }},
                  {"args", [](const Ext& t) { return ArgsJson(t.args); }}},
              out);
  using Term = settings::Terminal;
  DiffSection("terminals", before.terminals, after.terminals,
              std::vector<std::pair<std::string, std::function<Json(const Term&)>>>{
                  {"command", [](const Term& t) { return Json(t.command); }},
                  {"args", [](const Term& t) { return ArgsJson(t.args); }}},
              out);
  using Exec = settings::FileExecutor;
  DiffSection("fileExecutors", before.fileExecutors, after.fileExecutors,
              std::vector<std::pair<std::string, std::function<Json(const Exec&)>>>{
                  {"command", [](const Exec& t) { return Json(t.command); }},
                  {"args", [](const Exec& t) { return ArgsJson(t.args); }},
                  {"previewCmd", [](const Exec& t) { return Json(t.previewCmd); }}},
              out);
  return out;
}

std::shared_ptr<cloudsync::Client> App::cloudClient() const {
  if (!cloud_) throw common::Error("云端同步尚未初始化");
  return cloud_;
}

void App::keepBeforeSync(const fs::path& file) const {
  std::string text;
  try {
    if (!common::ReadFileIfExists(file, text)) return;
    common::WriteFileAtomic(file.string() + ".before-sync", text, 0600);
  } catch (const std::exception& e) {
    // Without the copy the rewrite would lose the old content for good: stop here.
    throw common::Error::Wrap(fmt::format("备份 {} 失败", file.filename().string()), e);
  }
}

void App::removeProviderLocally(const std::string& id) {
  try {
    const auto rows = model_cfg_store_->GetAllProviders();
    const bool custom = std::any_of(rows.begin(), rows.end(),
                                    [&](const modelcfg::Provider& p) { return p.ID == id && p.IsCustom; });
    if (custom) model_cfg_store_->DeleteCustomProvider(id);
  } catch (const std::exception& e) {
    common::Log("cloud", "remove provider {} failed: {}", id, e.what());
  }
  try {
    model_cfg_store_->DeleteUserProviderConfig(id);
  } catch (const std::exception& e) {
    common::Log("cloud", "remove provider config {} failed: {}", id, e.what());
  }
}

cloudsync::State App::CloudGetState() const {
  if (!cloud_) return cloudsync::State{.apiBase = std::string(cloudsync::kDefaultBase)};
  return cloud_->PublicState();
}

void App::CloudSetAPIBase(const std::string& base) { cloudClient()->SetAPIBase(base); }

void App::CloudLogin(const std::string& base, const std::string& username, const std::string& password) {
  cloudClient()->Login(base, username, password);
  CloudSyncDown();
}

void App::CloudRegister(const std::string& base, const std::string& username, const std::string& password,
                        const std::string& display_name, const std::string& email) {
  cloudClient()->Register(base, username, password, display_name, email);
  CloudSyncDown();
}

void App::CloudLogout() {
  auto cloud = cloudClient();
  const auto synced = cloud->PublicState().cloudProviders.value_or(std::vector<std::string>{});
  if (!synced.empty()) keepBeforeSync(model_cfg_store_->UserPath());
  cloud->Logout();
  for (const auto& id : synced) removeProviderLocally(id);
}

common::Json App::providerSnapshot(const std::string& id) const {
  Bundle b;
  bool found = false;
  for (auto& p : model_cfg_store_->GetAllProviders()) {
    if (p.ID == id) {
      b.provider = std::move(p);
      found = true;
      break;
    }
  }
  if (!found) throw common::Error(fmt::format("模型提供商不存在: {}", id));
  if (auto cfg = model_cfg_store_->GetUserConfig(id)) {
    b.config = std::move(*cfg);
  } else {
    b.config.ProviderID = id;
  }
  return BundleJson(b);
}

void App::uploadProviderSnapshot(const std::string& id) {
  auto cloud = cloudClient();
  const Json bundle = providerSnapshot(id);
  (void)cloud->Put("provider", id, bundle);
}

void App::applyCloudProvider(const common::Json& payload) {
  const Bundle b = DecodeBundle(payload);
  if (b.provider.ID.empty() || b.provider.ID != b.config.ProviderID) {
    throw common::Error("云端模型提供商数据无效");
  }
  if (b.provider.IsCustom) model_cfg_store_->UpsertCustomProvider(b.provider);
  model_cfg_store_->SaveUserProviderConfig(b.config);
}

void App::CloudUploadProvider(const std::string& id) {
  const Json bundle = providerSnapshot(id);
  auto cloud = cloudClient();
  (void)cloud->Put("provider", id, bundle);
  // The local copy is written over in place, never removed first: a failed write leaves
  // the provider and its key where they were.
  applyCloudProvider(bundle);
}

void App::CloudDeleteProvider(const std::string& id) {
  cloudClient()->Delete("provider", id);
  const auto rows = model_cfg_store_->GetAllProviders();
  const bool custom = std::any_of(rows.begin(), rows.end(),
                                  [&](const modelcfg::Provider& p) { return p.ID == id && p.IsCustom; });
  if (custom) {
    model_cfg_store_->DeleteCustomProvider(id);
  } else {
    model_cfg_store_->DeleteUserProviderConfig(id);
  }
}

void App::CloudUploadCommonConfig() {
  auto cloud = cloudClient();
  (void)cloud->Put("settings", "default", CommonSettingsJson(settings_store_->Get()));
  const std::vector<skillstore::Skill> skills = skill_store_ ? skill_store_->List() : std::vector<skillstore::Skill>{};
  (void)cloud->Put("skills", "default", Json(skills));
}

void App::CloudSyncDown() {
  auto cloud = cloudClient();
  const auto before = cloud->PublicState().cloudProviders.value_or(std::vector<std::string>{});
  {
    std::lock_guard lock(synced_commands_mu_);
    synced_commands_.clear();
  }
  const auto providers = cloud->List("provider");
  keepBeforeSync(model_cfg_store_->UserPath());
  keepBeforeSync(settings_store_->FilePath());
  if (skill_store_) keepBeforeSync(skill_store_->FilePath());
  std::vector<std::string> present;
  for (const auto& d : providers) {
    present.push_back(d.key);
    Bundle b;
    try {
      b = DecodeBundle(d.payload);
    } catch (const std::exception& e) {
      throw common::Error::Wrap(fmt::format("云端提供商 {} 数据损坏", d.key), e);
    }
    applyCloudProvider(d.payload);
  }
  for (const auto& id : before) {
    if (std::find(present.begin(), present.end(), id) == present.end()) removeProviderLocally(id);
  }
  for (const auto& d : cloud->List("settings")) {
    if (d.key != "default") continue;
    const settings::Settings local = settings_store_->Get();
    settings::Settings next;
    try {
      next = ApplyCommonSettings(local, d.payload);
    } catch (const std::exception& e) {
      throw common::Error::Wrap("云端通用配置损坏", e);
    }
    settings_store_->Save(next);
    auto changes = DiffSyncedCommands(local, settings_store_->Get());
    for (const auto& c : changes) {
      common::Log("cloud", "synced command section={} tool={} field={}", c.section, c.id, c.field);
    }
    std::lock_guard lock(synced_commands_mu_);
    synced_commands_ = std::move(changes);
  }
  for (const auto& d : cloud->List("skills")) {
    if (d.key != "default") continue;
    std::vector<skillstore::Skill> skills;
    try {
      if (!d.payload.is_array() && !d.payload.is_null()) throw common::Error("载荷不是列表");
      if (d.payload.is_array()) {
        for (const auto& s : d.payload) skills.push_back(s.get<skillstore::Skill>());
      }
    } catch (const std::exception& e) {
      throw common::Error::Wrap("云端技能配置损坏", e);
    }
    if (!skill_store_) throw common::Error("技能存储未初始化");
    skill_store_->ReplaceAll(std::move(skills));
  }
}

std::vector<SyncedCommand> App::CloudSyncedCommands() const {
  std::lock_guard lock(synced_commands_mu_);
  return synced_commands_;
}

}  // namespace pendrel::app
