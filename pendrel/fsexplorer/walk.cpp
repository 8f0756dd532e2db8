#include "pendrel/fsexplorer/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>

#include "common/error.h"
#include "common/unicase.h"
#include "common/utf8.h"
#include "pendrel/fsexplorer/explorer.h"

namespace pendrel::fsexplorer {
namespace {

constexpr std::array<std::string_view, 21> kMentionSkip = {
    "node_modules", "vendor", ".git",   ".svn",   ".hg",    "__pycache__", ".pytest_cache",
    ".next",        ".nuxt",  "dist",   "build",  "bin",    "obj",         ".idea",
    ".vscode",      "target", "coverage", "out",  ".output", "tmp",        ".cache"};
constexpr std::array<std::string_view, 8> kSearchSkip = {
    "node_modules", "vendor", ".git", ".svn", ".hg", "__pycache__", ".pytest_cache", "target"};

template <std::size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

struct Item {
  std::string name;
  bool dir = false;  // a real folder; a link to one is not
};

// The folder's entries in byte order of their names; empty when it can't be read.
std::vector<Item> ReadItems(const std::string& path) {
  std::vector<Item> items;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return items;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      const std::string full = path + "/" + std::string(name);
      is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    items.push_back({std::string(name), is_dir});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  return items;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// Depth first below root, preorder. visit(path, item) returns false to stop the walk;
// enter(item) decides whether a folder's contents are walked.
void Walk(const std::string& root, const std::function<bool(const std::string&, const Item&)>& visit,
          const std::function<bool(const Item&)>& enter) {
  struct Frame {
    std::string path;
    std::vector<Item> items;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({root, ReadItems(root)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.items.size()) {
      stack.pop_back();
      continue;
    }
    const Item item = top.items[top.next++];
    std::string path = Join(top.path, item.name);
    if (!visit(path, item)) return;
    if (item.dir && enter(item)) {
      std::vector<Item> items = ReadItems(path);
      stack.push_back({std::move(path), std::move(items)});
    }
  }
}

std::u32string Runes(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [cp, len] = common::DecodeRune(text, pos);
    out.push_back(cp);
    pos += len == 0 ? 1 : len;
  }
  return out;
}

// "*" any run, "?" one code point, all else literal; iterative with one back-track point.
bool GlobMatch(const std::u32string& pattern, const std::u32string& text) {
  std::size_t p = 0, t = 0, star = std::u32string::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      resume = t;
    } else if (star != std::u32string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

}  // namespace

std::vector<std::string> ListFilesRecursive(const std::string& folder) {
  std::vector<std::string> files;
  Walk(
      CleanLocalPath(folder),
      [&](const std::string& path, const Item& item) {
        if (!item.dir) files.push_back(path);
        return files.size() < kRecursiveFileLimit;
      },
      [](const Item& item) { return !item.name.starts_with('.') && !In(kMentionSkip, item.name); });
  return files;
}

bool SearchNameMatches(std::string_view query_lower, std::string_view name) {
  const std::string lower = common::ToLowerUnicode(name);
  if (query_lower.find_first_of("*?") == std::string_view::npos) {
    return lower.find(query_lower) != std::string::npos;
  }
  return GlobMatch(Runes(query_lower), Runes(lower));
}

std::vector<std::string> SearchEntries(const std::string& folder, const std::string& query) {
  if (folder.starts_with("ssh://")) throw common::Error("SSH 目录不支持全量搜索");
  const std::string q = common::ToLowerUnicode(common::TrimSpace(query));
  std::vector<std::string> hits;
  if (q.empty()) return hits;
  Walk(
      CleanLocalPath(folder),
      [&](const std::string& path, const Item& item) {
        if (item.dir && In(kSearchSkip, item.name)) return true;
        if (SearchNameMatches(q, item.name)) hits.push_back(item.dir ? path + "/" : path);
        return hits.size() < kSearchResultLimit;
      },
      [](const Item& item) { return !In(kSearchSkip, item.name); });
  return hits;
}

}  // namespace pendrel::fsexplorer
