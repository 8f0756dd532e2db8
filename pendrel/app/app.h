#pragma once
// App: the hub of the desktop program. One object per process, created by NewApp, started
// by Startup (from the window shell's start-up hook or the headless entry), stopped by
// Shutdown. It owns every store and manager; the front end reaches its operations through
// the table in bindings.cpp and hears from it through emitEvent.
//
// Threads: operations are called from the page's call threads, the bridge and the
// entry; each per-topic map has its own lock, and there is no lock over the whole hub.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "pendrel/platform/window_shell.h"

namespace pendrel::app {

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

  // Front-end operations.
  std::string GetInstanceID() const { return instance_id_; }
  AppVersionInfo GetAppVersion() const;
  std::string GetCloseAction() const;
  void HideWindow() const;
  void MinimizeWindow() const;
  void ShowWindow() const;
  void QuitApp();

  const std::string& DataDirPath() const { return data_dir_; }

 private:
  friend std::shared_ptr<App> NewApp();
  App();

  std::shared_ptr<platform::Shell> ctx_;  // written once by Startup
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
