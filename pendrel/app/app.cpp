#include "pendrel/app/app.h"

#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "common/fileio.h"
#include "common/log.h"
#include "common/timefmt.h"
#include "pendrel/aiassist/aiassist.h"
#include "pendrel/app/agent_control.h"
#include "pendrel/app/bridge_adapter.h"
#include "pendrel/app/history_road.h"
#include "pendrel/app/logops.h"
#include "pendrel/app/tempcleanup.h"
#include "pendrel/apppaths/apppaths.h"
#include "pendrel/cloudsync/client.h"
#include "pendrel/backup/backup.h"
#include "pendrel/fsexplorer/explorer.h"
#include "pendrel/fsexplorer/ssh_explorer.h"
#include "pendrel/fswatch/watcher.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/session/secret_mask.h"
#include "pendrel/settings/store.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

// Set once by the entry before any other thread exists.
std::string g_version = "dev";
std::string g_build_date;

// How long shut-down waits for background tasks once the roads have stopped; the stops
// themselves are bounded, so a task past this is stuck and only logged.
constexpr std::chrono::milliseconds kShutdownDrain{5000};

}  // namespace

void SetVersion(std::string version, std::string build_date) {
  g_version = std::move(version);
  g_build_date = std::move(build_date);
}

void to_json(common::Json& j, const AppVersionInfo& v) {
  j = common::Json{{"version", v.version}, {"buildDate", v.buildDate}};
}

std::string maskSensitiveValue(std::string_view name, std::string_view value) {
  if (value.empty()) return "<empty>";
  if (!session::IsSecretName(name)) return std::string(value);
  return session::MaskSecretValue(value);
}

App::App()
    : fs_explorer_(std::make_unique<fsexplorer::Explorer>()),
      ssh_explorer_(fsexplorer::NewSSHExplorer()),
      instance_id_(fmt::format("{}-{}", common::UnixNanos(common::Now()), ::getpid())) {}

std::shared_ptr<App> NewApp() { return std::shared_ptr<App>(new App()); }

// The bridge goes first: a call it still serves may use every store below.
App::~App() { bridge_.reset(); }

void App::Startup(std::shared_ptr<platform::Shell> ctx) {
  struct EndOfStartup {
    std::atomic<bool>& ended;
    ~EndOfStartup() {
      ended = true;
      ended.notify_all();
    }
  } end_of_startup{startup_ended_};
  ctx_ = std::move(ctx);
  // Without a data directory nothing the user does could be kept: this throws the
  // refusal, and the entry records it as a panic.
  const std::string data_dir = apppaths::DataDir();
  // The stores would each fail quietly on a folder that cannot exist; refuse here instead.
  common::MakeDirs(data_dir);
  topic_store_ = topic::NewStore(data_dir);
  StartTempCleanup();
  startSSHEditMgr(data_dir);
  startInstaller();
  // The pool lives inside the hub, so the lookup never outlives what it reads.
  ssh_explorer_->SetPasswordLookup([this](const std::string& key) { return sshPasswordLookup(key); });
  settings_store_ = settings::NewStore(data_dir);
  model_cfg_store_ = modelcfg::NewStore(data_dir);
  ai_ = std::make_shared<aiassist::Assistant>(model_cfg_store_, oneshot_stop_.get_token());
  startAgentChat(data_dir);
  startTerminalRoad(data_dir);
  startACPRoad();
  startHistoryViews();
  migrateTopicProviders();
  data_dir_ = data_dir;
  // A copy at start, then hourly; the executor's close at shut-down ends the loop.
  backup::Start(*exec_, data_dir);
  cloud_ = cloudsync::New(data_dir);
  skill_store_ = skillstore::NewStore(data_dir);
  startAgentBridgeAtStartup();
  startAgentControl();
  startScheduler();
  ensureClaudeSettings(UserHome());
  startUpdater();
  started_ = true;
  common::Log("app", "startup done instance={} headless={}", instance_id_, headless_.load());
}

void App::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    if (!started_) return;
    emitEvent("app:shutting-down", common::Json::array({""}));
    oneshot_stop_.request_stop();
    stopSchedulerTicks();
    InstallerCancel();
    update_stop_.request_stop();
    stopAgentBridgeAtShutdown();
    // The agent outlives the desktop: only the waits on it end.
    if (agent_) agent_->Shutdown();
    stopAgentChat();
    stopACPRoad();
    stopTerminalRoad();
    finishScheduler();
    closeAllWatchers();
    stopSSHEditMgr();
    // The clean-up loop lives as long as the shell context, which ends here.
    if (temp_cleanup_) temp_cleanup_->Stop();
    exec_->Close(kShutdownDrain);
    common::Log("app", "shutdown done");
  });
}

void App::emitEvent(const std::string& name, const common::Json& values) const {
  if (headless_ || !ctx_) return;
  ctx_->Emit(name, values);
}

AppVersionInfo App::GetAppVersion() const { return {g_version, g_build_date}; }

void App::HideWindow() const {
  if (ctx_) ctx_->HideWindow();
}

void App::MinimizeWindow() const {
  if (ctx_) ctx_->MinimiseWindow();
}

void App::ShowWindow() const {
  if (ctx_) ctx_->ShowWindow();
}

void App::QuitApp() {
  force_quit_ = true;
  if (ctx_) ctx_->Quit();
}

}  // namespace pendrel::app
