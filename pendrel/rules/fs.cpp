/*
 * Reduces a relative path to plain segments joined by "/", using a stack of segments, and throws
 * when the path climbs above its start or names nothing.
 */
#include "pendrel/rules/fs.h"

#include <vector>

#include "common/error.h"
#include "common/gofmt.h"

namespace pendrel::rules {

std::string CleanRelPath(std::string_view rel) {
  std::string text(rel);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  const auto refuse = [&] { return common::Error("路径 " + common::Quote(rel) + " 超出项目目录"); };
  if (text.empty() || text.front() == '/') throw refuse();
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Refused at once, even if later segments would lead back: "a/../../a" throws at the second
      // "..".
      if (parts.empty()) throw refuse();
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // Reached by "." and "a/..", which name the root itself.
  if (parts.empty()) throw refuse();
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace pendrel::rules
