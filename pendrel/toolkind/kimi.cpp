// Kimi Code: sessions in the project's .kimi folder and its own transcript chrome.

#include "pendrel/toolkind/entries.h"

namespace pendrel::toolkind {

const Entry kKimiEntry = {
    .kind = ToolKind::kKimi,
    .sessions = {SessionFolder::Base::kWorkDir, ".kimi"},
    .chrome = chatlog::Chrome::kKimi,
};

}  // namespace pendrel::toolkind
