#include "pendrel/sshfs/paths.h"

#include <algorithm>

namespace pendrel::sshfs {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string Backslashed(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// Length of a drive segment ("c" or "c:") right after the leading "/", else 0.
std::size_t DriveSegmentLength(std::string_view path) {
  if (path.size() < 2 || path[0] != '/' || !IsAsciiLetter(path[1])) return 0;
  const std::string_view rest = path.substr(2);
  if (rest.empty() || rest[0] == '/') return 1;
  if (rest[0] == ':' && (rest.size() == 1 || rest[1] == '/')) return 2;
  return 0;
}

}  // namespace

std::string ToWindowsPath(std::string_view path) {
  const std::size_t begin = path.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  path = path.substr(begin, path.find_last_not_of(kSpace) - begin + 1);
  if (path.size() >= 2 && path[1] == ':') return Backslashed(path);
  const std::size_t drive = DriveSegmentLength(path);
  if (drive == 0) return Backslashed(path);
  std::string out;
  out += static_cast<char>(path[1] >= 'a' ? path[1] - 'a' + 'A' : path[1]);
  out += ":\\";
  // Skip "/", the segment and the "/" after it.
  const std::size_t rest = std::min(path.size(), 1 + drive + 1);
  out += Backslashed(path.substr(rest));
  return out;
}

}  // namespace pendrel::sshfs
