// The hub's project-configuration operations. project.json is never cached: every
// operation loads it, changes it and saves it, one cycle at a time per file.

#include <filesystem>

#include "common/log.h"
#include "pendrel/app/app.h"
#include "pendrel/app/topic_files.h"
#include "pendrel/project/paths.h"
#include "pendrel/project/store.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

// Finds the project.json that belongs to a topic and runs the hub's reads and changes on it. A
// topic with a parent has its own file in a folder named after the start of its id; others use the
// one of their work folder. The helpers below make that choice for sessions and start-up scripts,
// while whole configurations and SSH passwords are kept with the work folder.
constexpr std::size_t kShortIdLength = 8;

std::string ShortId(const std::string& id) { return id.substr(0, kShortIdLength); }

// An id shorter than eight characters cannot give a full short id, so such a topic uses the work
// folder's file even if it has a parent.
bool IsSubTopic(const topic::Topic& t) {
  return !t.parentId.empty() && t.id.size() >= kShortIdLength;
}

}  // namespace

// For a sub-topic with id "abcdefgh-1" the result ends in tabs/abcdefgh.
std::string pendrelDir(const topic::Topic& t) {
  std::filesystem::path dir = project::LocalPendrelDir(t.workDir);
  if (IsSubTopic(t)) dir = dir / "tabs" / ShortId(t.id);
  return dir.string();
}

project::Config loadProjectCfg(const topic::Topic& t) {
  return IsSubTopic(t) ? project::LoadDir(pendrelDir(t)) : project::Load(t.workDir);
}

void saveProjectCfg(const topic::Topic& t, const project::Config& config) {
  if (IsSubTopic(t)) {
    project::SaveDir(pendrelDir(t), config);
  } else {
    project::Save(t.workDir, config);
  }
}

void updateProjectCfg(const topic::Topic& t, const std::function<void(project::Config&)>& change) {
  if (IsSubTopic(t)) {
    project::UpdateDir(pendrelDir(t), change);
  } else {
    project::Update(t.workDir, change);
  }
}

// Clears the session of the topic's current tool only; those of other tools stay.
void App::ClearTopicSession(const std::string& topic_id) {
  auto t = topic_store_->Get(topic_id);
  updateProjectCfg(*t, [&](project::Config& c) { c.SetSessionID(t->toolId, ""); });
  common::Log("app", "ClearTopicSession topic={} tool={}", ShortId(t->id), t->toolId);
}

project::Config App::GetProjectConfig(const std::string& topic_id) const {
  return project::Load(topic_store_->Get(topic_id)->workDir);
}

// Replaces the whole configuration: whatever the caller leaves out of config is not carried over
// from the file.
void App::SaveProjectConfig(const std::string& topic_id, const project::Config& config) {
  auto t = topic_store_->Get(topic_id);
  project::Update(t->workDir, [&](project::Config& c) { c = config; });
}

void App::SaveSSHCredentials(const std::string& topic_id, const std::string& key,
                             const std::string& password) {
  SaveSSHCredentialsByWorkDir(topic_store_->Get(topic_id)->workDir, key, password);
}

void App::SaveSSHCredentialsByWorkDir(const std::string& work_dir, const std::string& key,
                                      const std::string& password) {
  project::Update(work_dir, [&](project::Config& c) { c.SetSSHCred(key, password); });
}

// An unknown topic or an unreadable file also gives false, so the caller sees it as no stored
// password.
bool App::HasSSHCredentials(const std::string& topic_id, const std::string& key) const {
  try {
    return project::Load(topic_store_->Get(topic_id)->workDir).HasSSHCred(key);
  } catch (const std::exception&) {
    return false;
  }
}

void App::DeleteSSHCredentials(const std::string& topic_id, const std::string& key) {
  auto t = topic_store_->Get(topic_id);
  project::Update(t->workDir, [&](project::Config& c) { c.DeleteSSHCred(key); });
}

std::string App::GetSSHStartupScript(const std::string& topic_id) const {
  // The lookup stands outside the try, so its errors reach the caller; only a failed load reads as
  // an empty script.
  auto t = topic_store_->Get(topic_id);
  try {
    return loadProjectCfg(*t).sshStartupScript;
  } catch (const std::exception&) {
    return "";
  }
}

void App::SaveSSHStartupScript(const std::string& topic_id, const std::string& script) {
  auto t = topic_store_->Get(topic_id);
  updateProjectCfg(*t, [&](project::Config& c) { c.sshStartupScript = script; });
}

void App::SaveSSHStartupScriptByWorkDir(const std::string& work_dir, const std::string& script) {
  project::Update(work_dir, [&](project::Config& c) { c.sshStartupScript = script; });
}

std::string App::sshPasswordLookup(const std::string& key) const {
  if (!topic_store_) return "";
  for (const auto& t : topic_store_->List()) {
    if (!t->workDir.starts_with("ssh://")) continue;
    try {
      std::string password = loadProjectCfg(*t).GetSSHCred(key);
      if (!password.empty()) return password;
    } catch (const project::SSHCredDecryptError&) {
      // One entry that cannot be decrypted does not end the search, as another topic may hold a
      // usable one. The log names the key, not the password.
      common::Log("ssh-cred", "decrypt failed for {} (硬件指纹/账号变化，需重新输入密码)", key);
    } catch (const std::exception&) {
      // No stored password or an unreadable file: try the next topic.
    }
  }
  return "";
}

}  // namespace pendrel::app
