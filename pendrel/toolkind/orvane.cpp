// Orvane: sessions and its config.toml in the project's .orvane folder (see toolconfig.h).

#include "pendrel/toolkind/entries.h"

namespace pendrel::toolkind {

const Entry kOrvaneEntry = {
    .kind = ToolKind::kOrvane,
    .sessions = {SessionFolder::Base::kWorkDir, ".orvane"},
};

}  // namespace pendrel::toolkind
