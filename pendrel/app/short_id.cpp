#include "pendrel/app/short_id.h"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace pendrel::app {
namespace {

std::size_t CommonPrefixLength(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + n, b.begin()).first -
                                  a.begin());
}

// A length clashes when another id begins with the same characters, that is when the
// longest prefix shared with another id reaches it: the first free length of at least
// the minimum lies just past the longest shared prefix.
std::string ShortFrom(const std::string& own, std::size_t longest_shared) {
  const std::size_t len = std::max(kShortIdMinLength, longest_shared + 1);
  return len < own.size() ? own.substr(0, len) : own;
}

}  // namespace

std::string StripDashes(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

std::string UniqueShortID(std::string_view id, const std::vector<std::string>& all_ids) {
  const std::string own = StripDashes(id);
  std::size_t longest = 0;
  for (const auto& other : all_ids) {
    if (other != id) longest = std::max(longest, CommonPrefixLength(own, StripDashes(other)));
  }
  return ShortFrom(own, longest);
}

std::vector<std::string> UniqueShortIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> stripped;
  stripped.reserve(ids.size());
  for (const auto& id : ids) stripped.push_back(StripDashes(id));
  // In sorted order the id sharing the longest prefix with an entry is a neighbour; the
  // full id breaks ties so that copies of one id sit together and never clash.
  std::vector<std::size_t> order(ids.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    return std::tie(stripped[a], ids[a]) < std::tie(stripped[b], ids[b]);
  });
  std::vector<std::string> out(ids.size());
  std::size_t begin = 0;
  while (begin < order.size()) {
    std::size_t end = begin + 1;
    while (end < order.size() && ids[order[end]] == ids[order[begin]]) ++end;
    const std::string& own = stripped[order[begin]];
    std::size_t longest = 0;
    if (begin > 0) longest = CommonPrefixLength(own, stripped[order[begin - 1]]);
    if (end < order.size()) {
      longest = std::max(longest, CommonPrefixLength(own, stripped[order[end]]));
    }
    const std::string short_id = ShortFrom(own, longest);
    for (std::size_t i = begin; i < end; ++i) out[order[i]] = short_id;
    begin = end;
  }
  return out;
}

std::string ResolveTopicPrefix(std::string_view text, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (id == text) return id;
  }
  const std::string wanted = StripDashes(text);
  if (wanted.empty()) return "";
  const std::string* found = nullptr;
  bool several = false;
  for (const auto& id : ids) {
    const std::string own = StripDashes(id);
    if (own == wanted) return id;  // the whole id, written with other dashes
    if (!own.starts_with(wanted)) continue;
    several = several || (found != nullptr && *found != id);
    found = &id;
  }
  // Shorter than the short id: the prefix fits several topics or is below the minimum.
  if (found == nullptr || several || wanted.size() < kShortIdMinLength) return "";
  return *found;
}

}  // namespace pendrel::app
