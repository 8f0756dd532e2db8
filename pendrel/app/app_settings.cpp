// The hub's settings operations: the whole record for the settings page, and the few
// single settings the window and the topic list change.

#include "common/log.h"
#include "pendrel/app/app.h"
#include "pendrel/app/fingerprint.h"
#include "pendrel/settings/store.h"

namespace pendrel::app {

settings::Settings App::GetSettings() const {
  settings_store_->ReloadIfChanged();
  return settings_store_->Get();
}

void App::SaveSettings(settings::Settings s) { settings_store_->Save(std::move(s)); }

std::string App::GetCloseAction() const {
  if (force_quit_) return "exit";
  // Read fresh each time: the user may have edited the file while the window was open.
  std::string action;
  if (settings_store_) {
    settings_store_->ReloadIfChanged();
    action = settings_store_->Get().closeAction;
  }
  return action.empty() ? "ask" : action;
}

void App::SetCloseAction(const std::string& action) {
  settings::Settings s = settings_store_->Get();
  s.closeAction = action;
  try {
    settings_store_->Save(std::move(s));
  } catch (const std::exception& e) {
    // The store holds the new value; the page has nothing to show for a failed write.
    common::Log("app", "SetCloseAction save failed: {}", e.what());
  }
}

settings::OptStringList App::GetTagOrder() const { return settings_store_->GetTagOrder(); }

void App::SetTagOrder(const settings::OptStringList& order) {
  settings::Settings s = settings_store_->Get();
  s.tagOrder = order;
  try {
    settings_store_->Save(std::move(s));
  } catch (const std::exception& e) {
    common::Log("app", "SetTagOrder save failed: {}", e.what());
  }
}

settings::StringList App::GetSSHPathHistory() const { return settings_store_->GetSSHPathHistory(); }

void App::AddSSHPathHistory(const std::string& path) { settings_store_->AddSSHPath(path); }

void App::DeleteSSHPathHistory(const std::string& path) { settings_store_->DeleteSSHPath(path); }

std::string App::GetAgentFingerprint() const {
  return FetchAgentFingerprint(
      AgentHealthPort(static_cast<int>(settings_store_->Get().agentHealthPort)));
}

}  // namespace pendrel::app
