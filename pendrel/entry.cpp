#include "pendrel/entry.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/error.h"
#include "common/log.h"
#include "pendrel/app/app.h"
#include "pendrel/app/bindings.h"
#include "pendrel/apppaths/apppaths.h"
#include "pendrel/crashlog/crashlog.h"
#include "pendrel/frontend/frontend.h"
#include "pendrel/platform/program.h"
#include "pendrel/platform/signals.h"
#include "pendrel/platform/tray.h"
#include "pendrel/platform/window_shell.h"

namespace pendrel {
namespace {

constexpr char kPathSeparator = ':';
constexpr unsigned kFatalRecordLimitSeconds = 5;  // a recorder stuck in a broken heap dies
constexpr auto kWatcherPoll = std::chrono::milliseconds(200);
// The exit status of a headless start whose bridge did not come up.
constexpr int kHeadlessBridgeFailedExit = 1;
// Past this app.log becomes app.log.1 and a new one is begun: a flood of lines (a client
// sending frame after bad frame) can fill at most twice this much of the disk.
constexpr std::uintmax_t kAppLogMaxBytes = 10 * 1024 * 1024;

// The process log file app.log, open for the whole run.
class AppLogFile {
 public:
  AppLogFile() {
    auto dir = crashlog::LogDir();
    if (dir.empty()) return;
    open_ = common::OpenLogFile(dir / "app.log", kAppLogMaxBytes);
  }
  ~AppLogFile() { Close(); }
  AppLogFile(const AppLogFile&) = delete;
  AppLogFile& operator=(const AppLogFile&) = delete;

  void Close() {
    if (!open_) return;
    common::CloseLogFile();
    open_ = false;
  }

 private:
  bool open_ = false;
};

void RecordFatalSignal(int signo) {
  ::alarm(kFatalRecordLimitSeconds);
  crashlog::RecordPanic("fatal signal: " + platform::SignalName(signo));
}

// Records the first SIGINT or SIGTERM. In window mode the process then ends the way the
// operating system ends it for that signal; headless, the loop below shuts down itself.
std::jthread StartSignalWatcher(platform::TerminationSignals& signals, bool headless) {
  auto sub = signals.Subscribe();
  return std::jthread([sub, headless](std::stop_token stop) {
    while (!stop.stop_requested()) {
      int signo = sub->WaitFor(kWatcherPoll);
      if (signo == 0) continue;
      crashlog::RecordSignalExit(signo);
      if (!headless) platform::RaiseDefault(signo);
      return;
    }
  });
}

// The bridge is the only way into a headless program: without it the start has failed.
int runHeadless(platform::TerminationSignals& signals) {
  auto wait_signal = signals.Subscribe();
  auto hub = app::NewApp();
  hub->SetHeadless();
  struct ShutdownOnExit {
    app::App& hub;
    ~ShutdownOnExit() { hub.Shutdown(); }
  } shutdown_on_exit{*hub};
  hub->Startup(nullptr);
  hub->AutoStartAgent();
  if (const std::string why = hub->AgentBridgeStartError(); !why.empty()) {
    common::Log("app", "headless start failed: AgentBridge not listening: {}", why);
    std::cerr << fmt::format("Pendrel 无头模式启动失败: AgentBridge 未能启动: {}\n", why)
              << std::flush;
    return kHeadlessBridgeFailedExit;
  }

  std::cout << "Pendrel 无头模式已启动，AgentBridge 监听中。\n"
            << "按 Ctrl+C 退出。\n"
            << std::flush;
  int signo = wait_signal->Wait();
  std::cout << fmt::format("\n收到信号 {}，正在关闭...\n", platform::SignalName(signo))
            << std::flush;
  crashlog::RecordSignalExit(signo);
  return 0;
}

// The notification-area icon's entries: the window, the relay agent and quitting.
void StartTray(const std::shared_ptr<app::App>& hub, const std::shared_ptr<platform::Shell>& shell,
               platform::Tray& tray) {
  std::weak_ptr<platform::Shell> weak = shell;
  platform::Tray::Callbacks callbacks;
  callbacks.OnShowWindow = [weak] {
    if (auto s = weak.lock()) s->ShowWindow();
  };
  callbacks.OnQuit = [hub, &tray] {
    try {
      hub->StopAgent();
    } catch (const std::exception& e) {
      common::Log("tray", "quit: stopping the agent failed: {}", e.what());
    }
    tray.Stop();
    hub->QuitApp();  // the window closes as for the close action "exit"
  };
  callbacks.ConfirmQuit = [weak] {
    auto s = weak.lock();
    return s && s->ShowConfirm("Pendrel", "确定要退出 Pendrel 吗？");
  };
  callbacks.GetAgentStatus = [hub] { return hub->GetAgentStatus(); };
  callbacks.OnAgentToggle = [hub, weak] {
    std::string text;
    try {
      text = hub->ToggleAgent();
    } catch (const std::exception& e) {
      text = e.what();
    }
    if (auto s = weak.lock()) s->ShowAlert("Pendrel Agent", text);
  };
  tray.Start(std::move(callbacks));
}

// Returns the program that a finished update asks to be started (empty: none).
std::filesystem::path runWindow() {
  auto hub = app::NewApp();
  platform::WindowOptions options;
  options.title = std::string("Pendrel - ") + hub->GetAppVersion().version;
  options.assets = frontend::FindEmbeddedFile;
  options.user_data_dir = apppaths::DataSub({"webview2"});
  options.middleware = hub->LocalImageMiddleware();
  options.on_call = [hub](const std::string& method, const common::Json& args) {
    return app::CallBinding(*hub, method, args);
  };
  options.order_key = app::CallOrderKey;
  // Outlives the window shell's run: its workers are joined when the options go.
  auto tray = std::make_shared<platform::Tray>();
  options.on_startup = [hub, tray](std::shared_ptr<platform::Shell> shell) {
    hub->Startup(shell);
    hub->AutoStartAgent();
    StartTray(hub, shell, *tray);
  };
  options.on_before_close = [hub, tray](std::shared_ptr<platform::Shell> shell) {
    return BeforeClose(*hub, shell, tray.get());
  };
  options.on_shutdown = [hub, tray](std::shared_ptr<platform::Shell>) {
    tray->Stop();
    hub->Shutdown();
  };
  try {
    platform::RunWindowShell(options);
  } catch (const std::exception& e) {
    hub->Shutdown();
    std::string text = fmt::format("窗口运行失败: {}", e.what());
    crashlog::RecordPanic(text);
    throw common::Error(text);
  }
  return hub->PendingRestart();
}

std::string Trim(std::string_view s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string ExpandPercentRefs(std::string_view piece,
                              const std::function<std::string(const std::string&)>& getenv_fn) {
  std::string out;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == '%') {
      auto close = piece.find('%', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        std::string value = getenv_fn(std::string(piece.substr(i + 1, close - i - 1)));
        if (!value.empty()) {
          out += value;
          i = close;
          continue;
        }
      }
    }
    out += piece[i];
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

[[noreturn]] void EndWithPanic(AppLogFile& app_log) {
  app_log.Close();
  platform::RaiseDefault(SIGABRT);
}

}  // namespace
bool BeforeClose(app::App& hub, const std::shared_ptr<platform::Shell>& shell, platform::Tray* tray) {
  std::string action = hub.GetCloseAction();
  if (action == "exit") {
    if (tray != nullptr) tray->Stop();
    return false;
  }
  if (action == "minimize") {
    // Hidden only while a host shows the icon: nothing else could bring the window back.
    if (tray != nullptr && tray->IconShown()) {
      shell->HideWindow();
    } else {
      shell->MinimiseWindow();
    }
    return true;
  }
  shell->Emit("app:close-requested", common::Json::array());
  return true;
}

bool HasHeadlessFlag(const std::vector<std::string>& args) {
  return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--headless") != args.end();
}

std::string RepairPath(std::string_view machine_path, std::string_view user_path,
                       std::string_view current,
                       const std::function<std::string(const std::string&)>& getenv_fn) {
  std::string registry(machine_path);
  if (!user_path.empty()) registry += std::string(1, kPathSeparator) + std::string(user_path);
  if (registry.empty()) return std::string(current);

  std::string all = registry + kPathSeparator + std::string(current);
  std::vector<std::string> kept;
  std::vector<std::string> kept_lower;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(kPathSeparator, start);
    if (end == std::string::npos) end = all.size();
    std::string piece =
        Trim(ExpandPercentRefs(std::string_view(all).substr(start, end - start), getenv_fn));
    std::string lower = Lower(piece);
    if (!piece.empty() &&
        std::find(kept_lower.begin(), kept_lower.end(), lower) == kept_lower.end()) {
      kept.push_back(piece);
      kept_lower.push_back(lower);
    }
    start = end + 1;
  }
  std::string joined;
  for (const auto& p : kept) {
    if (!joined.empty()) joined += kPathSeparator;
    joined += p;
  }
  return joined;
}

void fixWindowsPATH() {
  const char* current = std::getenv("PATH");
  // No registry here: both values are empty, which leaves PATH as it is.
  std::string repaired = RepairPath("", "", current ? current : "", [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  });
  if (repaired != (current ? current : "")) ::setenv("PATH", repaired.c_str(), 1);
}

void InstallPanicRecorder() { platform::InstallFatalSignalRecorder(RecordFatalSignal); }

int RunEntry(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bool headless = HasHeadlessFlag(args);

  // A peer that closes its pipe must not end the program; write errors report it.
  ::signal(SIGPIPE, SIG_IGN);
  fixWindowsPATH();
  crashlog::Init();
  crashlog::RotateAppLog();
  AppLogFile app_log;
  InstallPanicRecorder();
  platform::TerminationSignals signals;
  std::jthread watcher = StartSignalWatcher(signals, headless);
  app::SetVersion(kVersion, kBuildDate);

  int exit_code = 0;
  std::filesystem::path restart;
  try {
    if (headless) {
      exit_code = runHeadless(signals);
    } else {
      restart = runWindow();
    }
  } catch (const std::exception& e) {
    crashlog::RecordPanic(e.what());
    EndWithPanic(app_log);
  } catch (...) {
    crashlog::RecordPanic("unknown exception");
    EndWithPanic(app_log);
  }
  watcher.request_stop();
  watcher.join();
  app_log.Close();
  crashlog::RecordNormalExit();
  // An update replaced the program's files: the new program starts once this one has shut
  // down in order (the bridge port is free again).
  if (!restart.empty()) {
    try {
      platform::SpawnDetached({restart.string()});
    } catch (const std::exception& e) {
      std::cerr << e.what() << '\n';
    }
  }
  return exit_code;
}

}  // namespace pendrel
