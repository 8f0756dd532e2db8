#pragma once
// Remote path forms of the SSH layer. Pure functions; any thread.

#include <string>
#include <string_view>

namespace pendrel::sshfs {

// The path in the drive-letter form that programs on a Windows host expect. The text is
// trimmed; "" stays "". A path whose first segment is one letter, or one letter and ":"
// (/c/x, /C:/x, the form SFTP gives Windows drives), becomes "C:\x"; any other path only
// has every "/" turned into "\" ("c:/x" → "c:\x", "/home/x" → "\home\x"). Never fails.
std::string ToWindowsPath(std::string_view path);

}  // namespace pendrel::sshfs
