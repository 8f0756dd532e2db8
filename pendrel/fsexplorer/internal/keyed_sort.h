#pragma once
// The stable sort of the listing and recent-file orders. Each entry's lower-cased key is
// computed once, not per comparison: a scan may hold up to 100,000 entries.

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "pendrel/fsexplorer/entry.h"

namespace pendrel::fsexplorer::internal {

// key_of(entry) gives the text to compare; less(a, key_a, b, key_b) the order.
template <typename KeyOf, typename Less>
void StableSortByKey(std::vector<FileEntry>& entries, KeyOf key_of, Less less) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const FileEntry& e : entries) keys.push_back(key_of(e));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return less(entries[a], keys[a], entries[b], keys[b]);
  });
  std::vector<FileEntry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace pendrel::fsexplorer::internal
