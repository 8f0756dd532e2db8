// The built-in assistant ("pendrel-agent"): listed among the tools, but its topics cannot
// be started in this build.

#include "pendrel/toolkind/entries.h"

namespace pendrel::toolkind {

const Entry kBuiltinAssistantEntry = {.kind = ToolKind::kBuiltinAssistant};

bool IsBuiltinAssistant(std::string_view kind_name) {
  return Lookup(kind_name).kind == ToolKind::kBuiltinAssistant;
}

}  // namespace pendrel::toolkind
