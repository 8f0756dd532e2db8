#include "pendrel/platform/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "pendrel/platform/window_shell.h"

namespace pendrel::platform {
namespace {

constexpr const char* kLogTag = "tray";
constexpr const char* kIndicatorId = "pendrel";
// The desktop theme's default application icon: the program installs no icon of its own.
constexpr const char* kIconName = "application-x-executable";

bool OnMainThread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

}  // namespace

// Everything the GTK callbacks and the workers share. GTK members are touched on the GTK
// thread only.
struct Tray::State : std::enable_shared_from_this<Tray::State> {
  Callbacks callbacks;  // written once by Start before anything reads it
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> shown{false};
  AppIndicator* indicator = nullptr;  // GTK thread
  GtkWidget* agent_item = nullptr;    // GTK thread; owned by the menu

  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::function<void()>> actions;  // guarded by mu
  std::jthread action_worker;
  std::jthread status_worker;

  void Post(std::function<void()> action) {
    {
      std::lock_guard lock(mu);
      actions.push_back(std::move(action));
    }
    cv.notify_all();
  }

  void RunActions(std::stop_token stop) {
    for (;;) {
      std::function<void()> action;
      {
        std::unique_lock lock(mu);
        if (!cv.wait(lock, stop, [this] { return !actions.empty(); })) return;
        action = std::move(actions.front());
        actions.pop_front();
      }
      try {
        action();
      } catch (const std::exception& e) {
        common::Log(kLogTag, "menu action failed: {}", e.what());
      }
    }
  }

  void RefreshStatus(std::stop_token stop) {
    std::weak_ptr<State> weak = weak_from_this();
    while (!stop.stop_requested()) {
      std::string label = AgentLabel(callbacks.GetAgentStatus());
      RunOnMain([weak, label] {
        auto self = weak.lock();
        if (self && self->agent_item != nullptr && !self->stopped) {
          gtk_menu_item_set_label(GTK_MENU_ITEM(self->agent_item), label.c_str());
        }
      });
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, kTrayAgentRefresh, [] { return false; });
    }
  }

  GtkWidget* Item(GtkWidget* menu, const std::string& label, void (*on)(GtkMenuItem*, gpointer)) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    g_signal_connect(item, "activate", G_CALLBACK(on), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
  }

  void Build() {  // GTK thread
    if (stopped) return;
    indicator = app_indicator_new(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator, "Pendrel");
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* show = Item(menu, "显示主窗口", &OnShow);
    if (callbacks.GetAgentStatus) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      agent_item = Item(menu, AgentLabel(""), &OnToggle);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    Item(menu, "退出", &OnQuitItem);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(indicator, show);
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&OnConnection), this);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  void Remove() {  // GTK thread
    if (indicator == nullptr) return;
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator);  // unregisters the item from the host
    indicator = nullptr;
    agent_item = nullptr;
    shown = false;
  }

  static void OnShow(GtkMenuItem*, gpointer p) {
    auto* self = static_cast<State*>(p);
    if (self->callbacks.OnShowWindow) self->callbacks.OnShowWindow();
  }
  static void OnToggle(GtkMenuItem*, gpointer p) {
    auto* self = static_cast<State*>(p);
    if (self->callbacks.OnAgentToggle) self->Post(self->callbacks.OnAgentToggle);
  }
  static void OnQuitItem(GtkMenuItem*, gpointer p) {
    auto* self = static_cast<State*>(p);
    if (!self->callbacks.OnQuit) return;
    self->Post([self] {
      if (self->callbacks.ConfirmQuit && !self->callbacks.ConfirmQuit()) return;
      self->callbacks.OnQuit();
    });
  }
  static void OnConnection(AppIndicator*, gboolean connected, gpointer p) {
    static_cast<State*>(p)->shown = connected != FALSE;
  }
};

Tray::Tray() : state_(std::make_shared<State>()) {}

Tray::~Tray() {
  Stop();
  state_->action_worker = {};  // joins: the callbacks may use what the owner destroys next
  state_->status_worker = {};
}

void Tray::Start(Callbacks callbacks) {
  if (state_->started.exchange(true)) return;
  state_->callbacks = std::move(callbacks);
  state_->action_worker = std::jthread([s = state_.get()](std::stop_token st) { s->RunActions(st); });
  if (state_->callbacks.GetAgentStatus) {
    state_->status_worker = std::jthread([s = state_.get()](std::stop_token st) { s->RefreshStatus(st); });
  }
  RunOnMain([s = state_] { s->Build(); });
}

void Tray::Stop() {
  if (state_->stopped.exchange(true) || !state_->started) return;
  // On the GTK thread (the shell's hooks) at once: a queued removal would not run once the
  // main loop has ended.
  if (OnMainThread()) return state_->Remove();
  RunOnMain([s = state_] { s->Remove(); });
}

bool Tray::IconShown() const { return state_->shown && !state_->stopped; }

std::string Tray::AgentLabel(const std::string& status) {
  if (status == "running") return "Agent ▶ 运行中";
  if (status == "stopped") return "Agent ■ 已停止";
  return "Agent ✕ 未安装";
}

}  // namespace pendrel::platform
