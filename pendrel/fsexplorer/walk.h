#pragma once
// The two walks of a local project tree behind the prompt box and the file panel: every
// file path for "@" mentions, and a search of entry names. Both go depth first, each
// folder's entries in ascending byte order, and never follow a link (a link is reported
// as the entry it is and never entered), so a link loop ends nothing and costs nothing.
// Unreadable folders are passed over.
//
//   auto paths = ListFilesRecursive("/home/me/proj");         // at most 50,000
//   auto hits  = SearchEntries("/home/me/proj", "read*");     // at most 5,000
//
// Pure functions of the file system; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pendrel::fsexplorer {

inline constexpr std::size_t kRecursiveFileLimit = 50000;
inline constexpr std::size_t kSearchResultLimit = 5000;

// The files below folder (cleaned lexically first); folders of the mention skip list
// and every folder whose name begins with "." are not entered below the start folder.
// Stops at kRecursiveFileLimit paths; a missing folder gives none. Never fails.
std::vector<std::string> ListFilesRecursive(const std::string& folder);

// Whether name matches the search query: without "*" and "?" the name contains it; with
// them the whole name matches, "*" any run of characters, "?" exactly one. Case is
// ignored (full Unicode lower case on both sides).
bool SearchNameMatches(std::string_view query_lower, std::string_view name);

// The files and folders below folder whose name matches query (trimmed; empty gives
// none); folders get a trailing "/". Folders of the search skip list are neither
// reported nor entered. Stops after kSearchResultLimit results. Throws
// "SSH 目录不支持全量搜索" for an ssh:// folder.
std::vector<std::string> SearchEntries(const std::string& folder, const std::string& query);

}  // namespace pendrel::fsexplorer
