#pragma once
// The notification-area icon: a StatusNotifierItem through libayatana-appindicator3 with
// its menu 显示主窗口 | Agent … | 退出. Such hosts send no clicks, so the menu is always
// there; the host's secondary activation (a middle click) shows the window.
//
//   platform::Tray tray;
//   tray.Start({.OnShowWindow = [&] { shell->ShowWindow(); }, .OnQuit = ..., ...});
//   if (tray.IconShown()) shell->HideWindow();   // only a shown icon brings it back
//   tray.Stop();
//
// Threads: Start and Stop may be called from any thread (the GTK main loop must run).
// OnShowWindow runs on the GTK thread; ConfirmQuit with OnQuit, and OnAgentToggle, run on
// the tray's own worker, as they block (a modal box, stopping a process). GetAgentStatus is
// asked every 2 s on a second worker and the label set on the GTK thread. The callbacks
// must stay usable until the Tray is destroyed, which joins both workers.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace pendrel::platform {

inline constexpr std::chrono::milliseconds kTrayAgentRefresh{2000};

class Tray {
 public:
  struct Callbacks {
    std::function<void()> OnShowWindow;
    std::function<void()> OnQuit;
    std::function<bool()> ConfirmQuit;  // false cancels quitting
    // "running", "stopped", anything else: not installed. Absent: no agent entry.
    std::function<std::string()> GetAgentStatus;
    std::function<void()> OnAgentToggle;
  };

  Tray();
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The first call stores the callbacks and shows the icon; later calls change nothing.
  void Start(Callbacks callbacks);
  // Removes the icon; idempotent.
  void Stop();
  // A notification-area host shows the icon now.
  bool IconShown() const;

  // The agent entry's label for a status text.
  static std::string AgentLabel(const std::string& status);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pendrel::platform
