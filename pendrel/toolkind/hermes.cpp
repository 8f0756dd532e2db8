// Hermes Agent: nothing beyond its settings row.

#include "pendrel/toolkind/entries.h"

namespace pendrel::toolkind {

const Entry kHermesEntry = {.kind = ToolKind::kHermes};

}  // namespace pendrel::toolkind
