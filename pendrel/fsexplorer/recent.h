#pragma once
// Paged lists of the most recently modified files under a root, shared by the local and
// the SSH explorer: the page rules, the order, the scan's bounds and the one-root cache
// that serves a listing's later pages without a new scan.
//
//   std::vector<FileEntry> page = RecentPage(cache_, root, offset, limit, [&] {
//     std::vector<FileEntry> found;
//     found.reserve(kRecentInitialCapacity);
//     ... AppendRecentEntry(found, newFileEntry(...)) for each file of the walk ...
//     return found;
//   });
//
// The functions are pure; recentFilesCache is safe to share between threads.

#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pendrel/fsexplorer/entry.h"

namespace pendrel::fsexplorer {

// A page holds 1 to kRecentPageLimit entries.
inline constexpr int kRecentPageLimit = 200;
// A scan that finds more files than this fails instead of sorting them all.
inline constexpr std::size_t kRecentFileLimit = 100000;
// What a scan's list reserves up front.
inline constexpr std::size_t kRecentInitialCapacity = 256;

// Throws common::Error "最近修改分页 offset 不能小于 0" for a negative offset, else
// "最近修改分页 limit 必须在 1-200 之间" for a limit outside 1..kRecentPageLimit.
void validateRecentPage(int offset, int limit);

// A scan never enters a folder whose name begins with "." or is ignored (isIgnoredDir).
bool shouldSkipRecentDir(std::string_view name);

// Appends entry; throws common::Error "项目文件超过 100000 个，无法生成最近修改列表" when
// the list then holds more than kRecentFileLimit entries.
void AppendRecentEntry(std::vector<FileEntry>& entries, FileEntry entry);

// Stable: the later ModTime first; equal times by lower-cased Path in ascending byte order.
void sortRecentEntries(std::vector<FileEntry>& entries);

// The entries from offset up to offset + limit, or to the end; empty when offset is at or
// beyond the end. Expects a validated page (offset >= 0, limit >= 1).
std::vector<FileEntry> paginateRecentEntries(const std::vector<FileEntry>& entries, int offset,
                                             int limit);

// The complete sorted list of the last scan of one root. No expiry: the next scan
// replaces it, so later pages show the state of the scan made for the first page.
// Lists handed out are shared and never changed afterwards.
class recentFilesCache {
 public:
  using List = std::shared_ptr<const std::vector<FileEntry>>;

  recentFilesCache() = default;
  recentFilesCache(const recentFilesCache&) = delete;
  recentFilesCache& operator=(const recentFilesCache&) = delete;

  // The stored list when root is the stored root text exactly; null otherwise.
  List get(std::string_view root) const;
  // Replaces the root and list held.
  void put(std::string root, List entries);

 private:
  mutable std::shared_mutex mu_;
  std::string root_;  // guarded by mu_
  List entries_;      // guarded by mu_
};

// One page of recent files under key: validates the page; an offset above 0 for the
// cached key is cut from the cache without calling scan; otherwise scan() runs (its
// errors pass through and leave the cache as it was), its list is sorted and cached
// under key, and the page is cut from it.
std::vector<FileEntry> RecentPage(recentFilesCache& cache, const std::string& key, int offset,
                                  int limit, const std::function<std::vector<FileEntry>()>& scan);

}  // namespace pendrel::fsexplorer
