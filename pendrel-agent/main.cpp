// pendrel-agent: the relay agent that joins remote clients to the desktop's agent bridge
// through a relay server, with end-to-end encryption. No arguments.
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "common/fileio.h"
#include "common/utf8.h"
#include "pendrel-agent/config/config.h"
#include "pendrel-agent/config/selflog.h"
#include "pendrel-agent/crypto/keys.h"

namespace {

using pagent::config::Log;

constexpr const char* kKeyFileName = "agent_e2e_key.bin";

int Run(const char* exe) {
  pagent::config::Config cfg;
  try {
    cfg = pagent::config::Load();
  } catch (const std::exception& e) {
    Log("[main] {}", e.what());
    return 1;
  }
  const std::filesystem::path data_dir = std::filesystem::path(cfg.Local.PendrelTokenFile).parent_path();
  try {
    auto path = pagent::config::SetupSelfLog(data_dir, exe);
    Log("[main] self-log → {} (rotated at 5MB, keeps 1 .prev)", path.string());
  } catch (const std::exception& e) {
    Log("[main] setup self-log failed (falling back to stderr only): {}", e.what());
  }
  Log("[main] starting pendrel-agent, settings={}", pagent::config::SettingsPath());
  Log("[main] agent_id={}, auth_url={}", cfg.Auth.AgentID, cfg.Auth.URL);
  Log("[main] Pendrel source: {}", cfg.Local.PendrelWsURL);

  pagent::crypto::LoadedKey key;
  const std::filesystem::path key_path = data_dir / kKeyFileName;
  try {
    key = pagent::crypto::LoadOrGenerateStaticKey(key_path);
  } catch (const std::exception& e) {
    Log("[main] load/generate E2E static key: {}", e.what());
    return 1;
  }
  if (!key.set_aside.empty())
    Log("[main] E2E: key file of the wrong length set aside as {}", key.set_aside.string());
  if (key.generated)
    Log("[main] E2E: generated new static key → {}", key_path.string());
  else
    Log("[main] E2E: loaded existing static key from {}", key_path.string());
  const std::string fingerprint = pagent::crypto::Fingerprint(key.key->PublicBytes());
  Log("[main] E2E fingerprint: {}   ← 在 Remote 首次连接时核对此值", fingerprint);

  std::string token;
  try {
    token = std::string(common::TrimSpace(common::ReadFile(cfg.Local.PendrelTokenFile)));
  } catch (const std::exception& e) {
    Log("[main] pendrel token read error: {} (确保 Pendrel 已运行至少一次以生成 {})", e.what(),
        cfg.Local.PendrelTokenFile);
    return 1;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  Log("[main] received signal {}, shutting down", sig == SIGINT ? "interrupt" : "terminated");
  Log("[main] exited cleanly");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc > 0 ? argv[0] : "pendrel-agent"); }
