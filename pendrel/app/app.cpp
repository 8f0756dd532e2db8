#include "pendrel/app/app.h"

#include <unistd.h>

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "common/fileio.h"
#include "common/log.h"
#include "common/timefmt.h"
#include "pendrel/apppaths/apppaths.h"

namespace pendrel::app {
namespace {

// Set once by the entry before any other thread exists.
std::string g_version = "dev";
std::string g_build_date;

constexpr std::size_t kMaskShowBytes = 4;
constexpr std::size_t kMaskMinBytes = 8;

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
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view word : {"API_KEY", "AUTH_TOKEN", "SECRET", "PASSWORD", "TOKEN"}) {
    if (upper.find(word) == std::string::npos) continue;
    if (value.size() > kMaskMinBytes) {
      return fmt::format("{}...{}", value.substr(0, kMaskShowBytes),
                         value.substr(value.size() - kMaskShowBytes));
    }
    return "***";
  }
  return std::string(value);
}

App::App()
    : instance_id_(fmt::format("{}-{}", common::UnixNanos(common::Now()), ::getpid())) {}

std::shared_ptr<App> NewApp() { return std::shared_ptr<App>(new App()); }

void App::Startup(std::shared_ptr<platform::Shell> ctx) {
  ctx_ = std::move(ctx);
  data_dir_ = apppaths::DataDir();
  // Every store lives below it; without it nothing the user does could be kept.
  common::MakeDirs(data_dir_);
  started_ = true;
  common::Log("app", "startup done instance={} headless={}", instance_id_, headless_.load());
}

void App::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    if (!started_) return;
    emitEvent("app:shutting-down", common::Json::array({""}));
    common::Log("app", "shutdown done");
  });
}

void App::emitEvent(const std::string& name, const common::Json& values) const {
  if (headless_ || !ctx_) return;
  ctx_->Emit(name, values);
}

AppVersionInfo App::GetAppVersion() const { return {g_version, g_build_date}; }

std::string App::GetCloseAction() const {
  if (force_quit_) return "exit";
  std::string action;  // the closeAction setting; empty until the settings store is built
  return action.empty() ? "ask" : action;
}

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
