#include "pendrel/fsexplorer/recent.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "pendrel/fsexplorer/internal/keyed_sort.h"

namespace pendrel::fsexplorer {

void validateRecentPage(int offset, int limit) {
  if (offset < 0) throw common::Error("最近修改分页 offset 不能小于 0");
  if (limit < 1 || limit > kRecentPageLimit) {
    throw common::Error(fmt::format("最近修改分页 limit 必须在 1-{} 之间", kRecentPageLimit));
  }
}

bool shouldSkipRecentDir(std::string_view name) {
  return name.starts_with('.') || isIgnoredDir(name);
}

void AppendRecentEntry(std::vector<FileEntry>& entries, FileEntry entry) {
  entries.push_back(std::move(entry));
  if (entries.size() > kRecentFileLimit) {
    throw common::Error(fmt::format("项目文件超过 {} 个，无法生成最近修改列表", kRecentFileLimit));
  }
}

void sortRecentEntries(std::vector<FileEntry>& entries) {
  internal::StableSortByKey(
      entries, [](const FileEntry& e) { return LowerKey(e.Path); },
      [](const FileEntry& a, const std::string& ka, const FileEntry& b, const std::string& kb) {
        if (a.ModTime != b.ModTime) return a.ModTime > b.ModTime;
        return ka < kb;
      });
}

std::vector<FileEntry> paginateRecentEntries(const std::vector<FileEntry>& entries, int offset,
                                             int limit) {
  const auto begin = static_cast<std::size_t>(offset);
  if (begin >= entries.size()) return {};
  const std::size_t end = std::min(entries.size(), begin + static_cast<std::size_t>(limit));
  return {entries.begin() + static_cast<std::ptrdiff_t>(begin),
          entries.begin() + static_cast<std::ptrdiff_t>(end)};
}

recentFilesCache::List recentFilesCache::get(std::string_view root) const {
  std::shared_lock lock(mu_);
  if (root_ != root) return nullptr;
  return entries_;
}

void recentFilesCache::put(std::string root, List entries) {
  std::unique_lock lock(mu_);
  root_ = std::move(root);
  entries_ = std::move(entries);
}

std::vector<FileEntry> RecentPage(recentFilesCache& cache, const std::string& key, int offset,
                                  int limit, const std::function<std::vector<FileEntry>()>& scan) {
  validateRecentPage(offset, limit);
  if (offset > 0) {
    if (const recentFilesCache::List cached = cache.get(key)) {
      return paginateRecentEntries(*cached, offset, limit);
    }
  }
  std::vector<FileEntry> found = scan();
  sortRecentEntries(found);
  auto list = std::make_shared<const std::vector<FileEntry>>(std::move(found));
  cache.put(key, list);
  return paginateRecentEntries(*list, offset, limit);
}

}  // namespace pendrel::fsexplorer
