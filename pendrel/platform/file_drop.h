#pragma once
// Files dropped onto the window from the desktop: the freedesktop "text/uri-list" that a
// drag from a file manager carries, turned into local paths. Only file: URIs on this
// machine count; web links and other schemes are left out.
//
//   LocalPathsFromUriList("file:///home/me/a%20b.txt\r\n")  // {"/home/me/a b.txt"}
//
// Thread-safe: nothing is kept between calls.

#include <string>
#include <string_view>
#include <vector>

namespace pendrel::platform {

// The local paths of text (RFC 2483: one URI a line, "#" comment lines), in their order,
// percent-decoded (bytes that are not UTF-8 stay as they are: they are a name's bytes).
// A file: URI naming another host, or one that does not decode to an absolute path, is
// left out.
std::vector<std::string> LocalPathsFromUriList(std::string_view text);

}  // namespace pendrel::platform
