#pragma once
// How text is typed into a terminal tool: shared by the terminal road's chat messages and
// its start-up hooks. Pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace pendrel::app {

struct TerminalPayload {
  std::string text;
  bool bracketed = false;  // wrapped as a bracketed paste
};

// Removes the composer's "===paste===" / "===end===" markers and any paste markers
// (ESC "[200~", ESC "[201~"; an early end marker would let the rest of the text run as
// typed keys), turns CR LF and lone CR into LF and drops trailing line feeds.
std::string CleanChatText(std::string text);

// Removes only the paste markers; a hook's own line breaks stay as written.
std::string StripPasteMarkers(std::string text);

// Every run of white space as one blank, none at either end.
std::string CollapseWhiteSpace(std::string_view text);

// A text with a line feed or of more than 256 bytes goes as a bracketed paste, unless the
// tool refuses those; anything else is collapsed to one line. text must hold no paste
// markers (CleanChatText).
TerminalPayload BuildTerminalPayload(const std::string& text, bool no_bracketed_paste);

}  // namespace pendrel::app
