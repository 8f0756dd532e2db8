// pendrel-agent: the relay agent that joins remote clients to the desktop's agent bridge
// through a relay server, with end-to-end encryption. No arguments.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/fileio.h"
#include "common/utf8.h"
#include "pendrel-agent/bridge/bridge.h"
#include "pendrel-agent/bridge/source.h"
#include "pendrel-agent/config/config.h"
#include "pendrel-agent/config/selflog.h"
#include "pendrel-agent/crypto/keys.h"
#include "pendrel-agent/health/server.h"
#include "pendrel-agent/relay/client.h"

namespace {

using pagent::config::Log;

constexpr const char* kKeyFileName = "agent_e2e_key.bin";
constexpr const char* kToastFileName = "agent_toast_shown.json";
// The test notice waits this long, so the desktop is up to show it.
constexpr std::chrono::seconds kTestToastDelay{8};

int Run(const char* exe) {
  // Blocked before any thread starts, so that only the signal wait below takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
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

  pagent::relay::Client relay({.agent_id = cfg.Auth.AgentID,
                               .ping_interval = cfg.PingIntervalDuration()});
  pagent::health::Server health(cfg.Health.Port, cfg.Auth.AgentID,
                                [&relay] { return relay.IsConnected(); }, key.key->PublicBytes());
  health.Start();

  // The source makes no connection until the first relay connection; it is built before
  // the hub only because the hub holds it.
  pagent::bridge::PendrelSource source(
      {.ws_url = cfg.Local.PendrelWsURL, .token_file = cfg.Local.PendrelTokenFile});
  std::unique_ptr<pagent::bridge::Bridge> hub;
  try {
    hub = std::make_unique<pagent::bridge::Bridge>(
        pagent::bridge::BridgeOptions{.auth_url = cfg.Auth.URL,
                                      .agent_id = cfg.Auth.AgentID,
                                      .key = cfg.Auth.Key,
                                      .reconnect_delay = cfg.ReconnectDelayDuration(),
                                      .e2e_required = cfg.E2E.Required,
                                      .toast_state_path = (data_dir / kToastFileName).string(),
                                      .data_dir = data_dir},
        relay, key.key, &source);
  } catch (const std::exception& e) {
    Log("[main] bridge init: {}", e.what());
    return 1;
  }
  if (cfg.E2E.Required)
    Log("[main] E2E required — plaintext clients will be rejected");
  else
    Log("[main] E2E available, mixed mode (legacy clients accepted)");

  try {
    (void)common::ReadFile(cfg.Local.PendrelTokenFile);
  } catch (const std::exception& e) {
    Log("[main] pendrel token read error: {} (确保 Pendrel 已运行至少一次以生成 {})", e.what(),
        cfg.Local.PendrelTokenFile);
    return 1;
  }
  Log("[main] Phase2 Pendrel source configured: {}", cfg.Local.PendrelWsURL);

  std::stop_source stop;
  std::jthread test_toast;
  const char* toast_env = std::getenv("PENDREL_AGENT_E2E_TEST_TOAST");
  if (toast_env != nullptr && std::string_view(toast_env) == "1") {
    test_toast = std::jthread([&source, &fingerprint, token = stop.get_token()] {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, token, kTestToastDelay, [] { return false; })) return;
      if (token.stop_requested()) return;
      source.SendEvent({{"client_id", "c_test_fake_for_toast"},
                        {"event", "e2e:session-established"},
                        {"fingerprint", fingerprint},
                        {"ts", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()}});
      Log("[main] TEST TOAST: sent fake e2e:session-established event to Pendrel");
    });
  }
  std::jthread signals([&set, &stop, &relay] {
    int sig = 0;
    sigwait(&set, &sig);
    Log("[main] received signal {}, shutting down", sig == SIGINT ? "interrupt" : "terminated");
    stop.request_stop();
    relay.Close();
  });

  hub->Start(stop.get_token());
  source.Stop();
  Log("[main] exited cleanly");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc > 0 ? argv[0] : "pendrel-agent"); }
