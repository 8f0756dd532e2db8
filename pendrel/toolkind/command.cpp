// A plain command ("other", and any kind text the hub has no knowledge of): started as its
// settings row says, nothing added.

#include "pendrel/toolkind/entries.h"

namespace pendrel::toolkind {

const Entry kCommandEntry = {.kind = ToolKind::kCommand};

}  // namespace pendrel::toolkind
