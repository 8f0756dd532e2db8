#pragma once
// The project configuration record (project.json in a work directory's private folder)
// and its JSON form. Every member is left out of the file when empty, in the order
// declared here; maps are written in ascending key order. Top-level keys this version
// does not know are kept in `extra` and written back after the known ones.
//
// A Config is a plain value: no locking, any thread may use its own copy. The methods
// touching passwords use the process's machine-bound key (sshkey.h).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace pendrel::project {

struct RunConfig {
  std::string name;     // always written
  std::string command;  // always written
  std::string workDir;  // empty: the topic's work directory
  bool isDefault = false;
  std::string preRunScript;   // lines run before the command
  bool silentLaunch = false;  // always written
};

struct CloudPlatform {
  bool enabled = false;  // always written
  std::string gitUrl;
  std::string issueUrl;
  std::string bugUrl;
};

struct SSHCred {
  // base64 of nonce (12 bytes), AES-256-GCM ciphertext and tag (16 bytes).
  std::string password;
};
using SSHCreds = std::map<std::string, SSHCred>;  // credential key to stored password

// "user@host:port"; port 0 stands for an address without a port and gives 22.
std::string SSHCredKey(std::string_view user, std::string_view host, int port = 0);

// GetSSHCred when nothing is stored under the key: "没有保存的 SSH 凭据".
class NoSSHCredError : public common::Error {
 public:
  NoSSHCredError();
};
// GetSSHCred when the stored text does not decrypt (tampered, other machine or account).
class SSHCredDecryptError : public common::Error {
 public:
  SSHCredDecryptError();
};

struct Config {
  std::string toolId;                             // carried unchanged
  std::string sessionId;                          // legacy, read for "claude-code" only
  std::map<std::string, std::string> sessionIds;  // tool id to last session id
  std::map<std::string, std::string> acpModes;    // tool id to agent-protocol mode id
  std::optional<RunConfig> runConfig;             // legacy single run configuration
  std::vector<RunConfig> runConfigs;
  std::optional<CloudPlatform> cloudPlatform;
  SSHCreds sshCreds;
  std::string sshStartupScript;
  common::Json extra = common::Json::object();  // unknown top-level keys, in file order

  std::string GetSessionID(std::string_view tool_id) const;
  // Sets the entry (also to an empty id) and clears the legacy sessionId.
  void SetSessionID(std::string_view tool_id, std::string_view id);
  std::string GetACPMode(std::string_view tool_id) const;
  void SetACPMode(std::string_view tool_id, std::string_view mode_id);

  // Encrypts with a fresh nonce and stores under key; throws common::Error when the
  // encryption fails, and then nothing is stored.
  void SetSSHCred(const std::string& key, std::string_view password);
  // Throws NoSSHCredError or SSHCredDecryptError.
  [[nodiscard]] std::string GetSSHCred(const std::string& key) const;
  bool HasSSHCred(const std::string& key) const;
  // Removes the entry; an emptied map disappears from the file.
  void DeleteSSHCred(const std::string& key);

  // The effective list: runConfigs when non-empty, else the legacy runConfig with a
  // command (named "默认" when unnamed, marked default), else empty.
  std::vector<RunConfig> GetRunConfigs() const;
  // First effective entry marked default, else the first entry, else none.
  std::optional<RunConfig> DefaultRunConfig() const;
};

// JSON form of the file. from_json throws common::Error when a member has the wrong
// type or the value is not an object; null counts as absent.
void to_json(common::Json& j, const RunConfig& r);
void from_json(const common::Json& j, RunConfig& r);
void to_json(common::Json& j, const CloudPlatform& c);
void from_json(const common::Json& j, CloudPlatform& c);
void to_json(common::Json& j, const SSHCred& c);
void from_json(const common::Json& j, SSHCred& c);
void to_json(common::Json& j, const Config& c);
void from_json(const common::Json& j, Config& c);

}  // namespace pendrel::project
