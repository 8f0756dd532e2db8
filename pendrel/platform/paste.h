#pragma once
// Pasting copied files and folders into a folder, as the file panel's paste of the desktop
// clipboard does: every item lands under a free name ("a.txt", then "a (1).txt", ...), taken
// by an exclusive create, so nothing that exists is ever replaced.
//
//   auto made = platform::PasteInto({"/home/me/a.txt", "/home/me/src"}, "/home/me/dst");
//
// Links are recreated as links, never followed; FIFOs, sockets and devices inside a folder
// are left out. An item that fails is removed again (only what this paste made), and the
// paste stops there; earlier items stay. Thread-safe: nothing is kept between calls.

#include <string>
#include <vector>

namespace pendrel::platform {

// How many numbered names are tried before the search gives up.
inline constexpr int kMaxFreeNameTries = 10000;

// "dir/stem (n)ext" for n = 1, 2, ...: the n-th candidate for name; n = 0 is name itself.
// The extension starts at the last "." (".env" has an empty stem: " (1).env").
std::string NumberedName(const std::string& name, int n);

// Copies each source into dest_dir; returns the created paths in order. Throws
// common::Error: "目标目录不可用: %s", "粘贴目标不是目录", "源不可用 %s: %s",
// "不能把文件夹粘贴到它自身之内: %s", "找不到可用的文件名: %s" and "复制失败: %s: %s".
std::vector<std::string> PasteInto(const std::vector<std::string>& sources, const std::string& dest_dir);

}  // namespace pendrel::platform
