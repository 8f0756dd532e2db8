// Kilo Code: sessions and configuration in the project's .kilocode folder (kilo.jsonc, see
// toolconfig.h); its agent takes the model from that file, never over the protocol.

#include "pendrel/toolkind/entries.h"

namespace pendrel::toolkind {
namespace {

void KiloClientEnv(const topic::Topic& t, bool remote, EnvMap& env) {
  env.Set("KILO_APP_NAME", "pn-kilo");
  env.Set("KILO_CLIENT", "pendrel");
  if (remote) return;
  const std::filesystem::path dir = std::filesystem::path(t.workDir) / ".kilocode";
  env.Set("KILO_CONFIG", (dir / "kilo.jsonc").string());
  env.Set("KILO_CONFIG_DIR", dir.string());
}

}  // namespace

const Entry kKiloEntry = {
    .kind = ToolKind::kKilo,
    .sessions = {SessionFolder::Base::kWorkDir, ".kilocode"},
    .model_through_agent = false,
    .client_env = KiloClientEnv,
};

}  // namespace pendrel::toolkind
