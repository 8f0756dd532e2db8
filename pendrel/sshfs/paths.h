#pragma once
// Remote path forms of the SSH layer. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace pendrel::sshfs {

inline constexpr int kDefaultSSHPort = 22;

// A parsed "ssh://user@host[:port][/path]" work directory.
struct RemotePath {
  std::string Username;
  std::string Host;
  int Port = kDefaultSSHPort;
  std::string Path = "/";
  std::string Raw;  // the text after "ssh://"
};

// Parses a trimmed "ssh://" work directory. Throws common::Error "不是 SSH 路径: %s"
// without the prefix and "SSH 路径缺少用户名 (需要 ssh://user@host/path): %s" without a
// user name. Success is the test for a remote work directory.
RemotePath ParseRemotePath(std::string_view text);

// The path in the drive-letter form that programs on a Windows host expect. The text is
// trimmed; "" stays "". A path whose first segment is one letter, or one letter and ":"
// (/c/x, /C:/x, the form SFTP gives Windows drives), becomes "C:\x"; any other path only
// has every "/" turned into "\" ("c:/x" → "c:\x", "/home/x" → "\home\x"). Never fails.
std::string ToWindowsPath(std::string_view path);

// The "/"-separated form an SFTP server on a Windows host expects. The text is trimmed and
// "\" becomes "/"; "" stays "". A first element of one letter (/c/x, c\x) becomes "/C:/x";
// a relative drive path (c:/x) gets a leading "/"; anything else only has its slashes
// turned ("/C:/x" and "/home/x" stay). Never fails.
std::string ToSFTPPath(std::string_view path);

// The part after the home folder of a home-relative path: "~" and "/~" give "", "~/x" and
// "/~/x" give "x" (the text is trimmed and "\" read as "/" first); std::nullopt for a path
// that is not home-relative (/srv, ~user/x).
std::optional<std::string> RemoteHomeSuffix(std::string_view path);
// "/"-separated cleaning as Go's path.Clean: repeated slashes collapse, "." elements go,
// ".." removes the element before it, no trailing slash; "" gives ".".
std::string CleanSlashPath(std::string_view path);

}  // namespace pendrel::sshfs
