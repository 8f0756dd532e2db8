#include "pendrel/sshfs/paths.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/utf8.h"

namespace pendrel::sshfs {

namespace {

// Used by ToWindowsPath alone; the parser, ToSFTPPath and RemoteHomeSuffix trim with
// common::TrimSpace.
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
  // The colon must end the segment: "/c:/x" gives 2, but "/c:x/y" gives 0 and is treated as an
  // ordinary path.
  if (rest[0] == ':' && (rest.size() == 1 || rest[1] == '/')) return 2;
  return 0;
}

constexpr std::string_view kRemotePrefix = "ssh://";

}  // namespace

RemotePath ParseRemotePath(std::string_view text) {
  const std::string_view trimmed = common::TrimSpace(text);
  if (!trimmed.starts_with(kRemotePrefix)) {
    throw common::Error(fmt::format("不是 SSH 路径: {}", text));
  }
  const std::string_view raw = trimmed.substr(kRemotePrefix.size());
  // The first '@' ends the user name, so in "me@h/a@b" the later one stays in the path.
  const std::size_t at = raw.find('@');
  if (at == std::string_view::npos || at == 0) {
    throw common::Error(fmt::format("SSH 路径缺少用户名 (需要 ssh://user@host/path): {}", text));
  }
  RemotePath rp;
  rp.Raw = std::string(raw);
  rp.Username = std::string(raw.substr(0, at));
  const std::string_view after = raw.substr(at + 1);
  const std::size_t slash = after.find('/');
  const std::string_view host_port = after.substr(0, slash);
  // The slash is kept, so "/~/x" reaches RemoteHomeSuffix in a form it accepts. Without a slash,
  // Path keeps its default "/".
  if (slash != std::string_view::npos) rp.Path = std::string(after.substr(slash));
  const std::size_t colon = host_port.rfind(':');
  rp.Host = std::string(host_port.substr(0, colon));
  if (colon != std::string_view::npos) {
    const std::string_view digits = host_port.substr(colon + 1);
    int port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The port counts only if the digits parse to the very end. "h:80x" gives Host "h" and the
    // default port 22, without an error.
    if (ec == std::errc() && end == digits.data() + digits.size()) rp.Port = port;
  }
  return rp;
}

std::string ToWindowsPath(std::string_view path) {
  const std::size_t begin = path.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  path = path.substr(begin, path.find_last_not_of(kSpace) - begin + 1);
  // A path that already starts with a drive keeps the case of its letter; only the "/c" forms
  // below are upper-cased.
  if (path.size() >= 2 && path[1] == ':') return Backslashed(path);
  const std::size_t drive = DriveSegmentLength(path);
  if (drive == 0) return Backslashed(path);
  std::string out;
  out += static_cast<char>(path[1] >= 'a' ? path[1] - 'a' + 'A' : path[1]);
  out += ":\\";
  // Skip "/", the segment and the "/" after it.
  const std::size_t rest = std::min(path.size(), 1 + drive + 1);
  // The min above matters when the drive segment ends the path: for "/c" the sum is 3 but the size
  // is 2, and substr throws when it starts past the end.
  out += Backslashed(path.substr(rest));
  return out;
}

std::string ToSFTPPath(std::string_view text) {
  std::string path(common::TrimSpace(text));
  if (path.empty()) return path;
  // Turned before the first element is cut out, so "c\x" and "c/x" take the same branch.
  std::replace(path.begin(), path.end(), '\\', '/');
  const bool rooted = path[0] == '/';
  const std::string_view body = std::string_view(path).substr(rooted ? 1 : 0);
  const std::size_t slash = body.find('/');
  const std::string_view first = body.substr(0, slash);
  const std::string_view rest = slash == std::string_view::npos ? "" : body.substr(slash);
  if (first.size() == 1 && IsAsciiLetter(first[0])) {
    const char drive = static_cast<char>(first[0] >= 'a' ? first[0] - 'a' + 'A' : first[0]);
    return "/" + std::string(1, drive) + ":" + std::string(rest);
  }
  // Here the letter's case is kept: "c:/x" gives "/c:/x", whereas "/c/x" gives "/C:/x" above.
  if (!rooted && first.size() == 2 && IsAsciiLetter(first[0]) && first[1] == ':') return "/" + path;
  return path;
}

std::optional<std::string> RemoteHomeSuffix(std::string_view path) {
  std::string p(common::TrimSpace(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  // An empty string means the home folder itself, so callers must tell it apart from std::nullopt.
  if (p == "~" || p == "/~") return std::string();
  for (const std::string_view prefix : {"~/", "/~/"}) {
    if (p.starts_with(prefix)) return p.substr(prefix.size());
  }
  return std::nullopt;
}

std::string CleanSlashPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // pos may equal the size, which yields one last empty part; next + 1 then passes the size and
  // ends the loop, also for "".
  while (pos <= path.size()) {
    const std::size_t next = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    // A kept ".." is never popped. "a/../../b" pushes and pops "a", then keeps the second ".." and
    // gives "../b"; in a rooted path a ".." with nothing left to remove is dropped.
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (part != ".." || !rooted) {
      parts.push_back(part);
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? "/" : "") + std::string(parts[i]);
  return out.empty() ? "." : out;
}

}  // namespace pendrel::sshfs
