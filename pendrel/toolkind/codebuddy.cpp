// CodeBuddy: sessions in the project's .codebuddy folder, models from
// .codebuddy/models.json (see toolconfig.h).

#include "pendrel/toolkind/entries.h"

namespace pendrel::toolkind {

const Entry kCodeBuddyEntry = {
    .kind = ToolKind::kCodeBuddy,
    .sessions = {SessionFolder::Base::kWorkDir, ".codebuddy"},
};

}  // namespace pendrel::toolkind
