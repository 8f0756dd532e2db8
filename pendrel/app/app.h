#pragma once
// App: the hub of the desktop program. One object per process, created by NewApp, started
// by Startup (from the window shell's start-up hook or the headless entry), stopped by
// Shutdown. It owns every store and manager; the front end reaches its operations through
// the table in bindings.cpp and hears from it through emitEvent.
//
// Threads: operations are called from the page's call threads, the bridge and the
// entry; each per-topic map has its own lock, and there is no lock over the whole hub.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "pendrel/app/logops.h"
#include "pendrel/platform/window_shell.h"
#include "pendrel/modes/modes.h"
#include "pendrel/project/config.h"
#include "pendrel/rules/rules.h"
#include "pendrel/settings/settings.h"
#include "pendrel/topic/topic.h"

namespace pendrel::settings {
class Store;
}
namespace pendrel::modelcfg {
class Store;
}
namespace pendrel::topic {
class Store;
}

namespace pendrel::app {

class TempCleanupLoop;

// The version texts, set once by the entry before the hub is created. Until then the
// version reads "dev" and the build date is empty.
void SetVersion(std::string version, std::string build_date);

struct AppVersionInfo {
  std::string version;
  std::string buildDate;
};
void to_json(common::Json& j, const AppVersionInfo& v);

// Logged form of an environment value: secrets (names containing API_KEY, AUTH_TOKEN,
// SECRET, PASSWORD or TOKEN, compared in upper case) are shortened or starred.
std::string maskSensitiveValue(std::string_view name, std::string_view value);

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Marks the hub headless before Startup: no front-end event is sent.
  void SetHeadless() { headless_ = true; }

  // Builds and wires every component in its fixed order; ctx may be null (headless).
  // Throws common::DataDirError when there is no data directory.
  void Startup(std::shared_ptr<platform::Shell> ctx);
  // Stops everything in its fixed order; skips what Startup never built. Runs once.
  void Shutdown();

  // Sends one front-end event on the stored shell context; `values` is a JSON array.
  void emitEvent(const std::string& name, const common::Json& values) const;

  // Window and small operations (app.cpp, app_settings.cpp).
  std::string GetInstanceID() const { return instance_id_; }
  AppVersionInfo GetAppVersion() const;
  std::string GetCloseAction() const;
  void SetCloseAction(const std::string& action);
  settings::OptStringList GetTagOrder() const;
  void SetTagOrder(const settings::OptStringList& order);
  settings::StringList GetSSHPathHistory() const;
  void AddSSHPathHistory(const std::string& path);
  void DeleteSSHPathHistory(const std::string& path);
  void HideWindow() const;
  void MinimizeWindow() const;
  void ShowWindow() const;
  void QuitApp();
  std::string GetAgentFingerprint() const;
  settings::Settings GetSettings() const;
  void SaveSettings(settings::Settings s);

  // Project configuration and stored SSH credentials (app_project.cpp). Unknown topic
  // ids give the topic store's error.
  void ClearTopicSession(const std::string& topic_id);
  project::Config GetProjectConfig(const std::string& topic_id) const;
  void SaveProjectConfig(const std::string& topic_id, const project::Config& config);
  void SaveSSHCredentials(const std::string& topic_id, const std::string& key,
                          const std::string& password);
  void SaveSSHCredentialsByWorkDir(const std::string& work_dir, const std::string& key,
                                   const std::string& password);
  bool HasSSHCredentials(const std::string& topic_id, const std::string& key) const;
  void DeleteSSHCredentials(const std::string& topic_id, const std::string& key);
  std::string GetSSHStartupScript(const std::string& topic_id) const;
  void SaveSSHStartupScript(const std::string& topic_id, const std::string& script);
  void SaveSSHStartupScriptByWorkDir(const std::string& work_dir, const std::string& script);
  // The stored password for a credential key ("user@host:port") from the first SSH topic
  // that has one; empty when none does. Never fails.
  std::string sshPasswordLookup(const std::string& key) const;

  // Rule files, hook files, work modes and tool set-up scripts (app_rules.cpp). Unknown
  // topic ids give the topic store's error.
  rules::UserRules GetUserRules() const;
  void SaveUserRules(const rules::UserRules& r);
  rules::ProjectRules GetProjectRules(const std::string& topic_id) const;
  void SaveProjectRules(const std::string& topic_id, const rules::ProjectRules& r);
  void GenerateRuleFiles(const std::string& topic_id);
  bool CheckExistingHooks(const std::string& dir) const;
  std::string GetHookContent(const std::string& topic_id, const std::string& name) const;
  void SaveHookContent(const std::string& topic_id, const std::string& name,
                       const std::string& content);
  std::vector<std::string> GetHookNames() const;
  std::vector<modes::Mode> GetModes() const;
  common::Json GetToolScript(const std::string& tool_id) const;
  void SaveToolScript(const std::string& tool_id, const std::string& content);

  // Log operations (app_logs.cpp).
  std::string GetLogDir() const;
  void OpenLogDir() const;
  void WriteFrontendLog(const std::string& line) const;
  std::string GetRecentLogs(const std::string& kind) const;
  PlatformInfo GetPlatformInfo() const;

  const std::string& DataDirPath() const { return data_dir_; }
  const std::shared_ptr<topic::Store>& TopicStore() const { return topic_store_; }
  const std::shared_ptr<modelcfg::Store>& ModelCfgStore() const { return model_cfg_store_; }

 private:
  friend std::shared_ptr<App> NewApp();
  App();

  // A topic's private folder: its work directory's, or for a sub-topic its own under
  // "tabs" (every read and write of a topic's session ids goes through these).
  std::string pendrelDir(const topic::Topic& t) const;
  project::Config loadProjectCfg(const topic::Topic& t) const;
  void saveProjectCfg(const topic::Topic& t, const project::Config& config) const;
  // One load-change-save cycle on the topic's own project.json, under its file lock.
  void updateProjectCfg(const topic::Topic& t, const std::function<void(project::Config&)>& change) const;
  void StartTempCleanup();

  // Written once by Startup, before any call is served; read-only afterwards.
  std::shared_ptr<platform::Shell> ctx_;
  std::shared_ptr<topic::Store> topic_store_;
  std::shared_ptr<settings::Store> settings_store_;
  std::shared_ptr<modelcfg::Store> model_cfg_store_;
  std::unique_ptr<TempCleanupLoop> temp_cleanup_;
  std::string instance_id_;
  std::string data_dir_;  // fixed by Startup
  std::atomic<bool> force_quit_{false};
  std::atomic<bool> headless_{false};
  std::atomic<bool> started_{false};
  std::once_flag shutdown_once_;
};

// Creates the hub: its maps and instance id ("<unix nanoseconds>-<pid>"). Cannot fail.
std::shared_ptr<App> NewApp();

}  // namespace pendrel::app
