#pragma once
// The file operations of the file panel that need more than plain POSIX calls: moving to
// the desktop's trash (GIO, the freedesktop trash), a rename that never replaces, and the
// program's own copy of a file, link or folder into a folder. Every failure throws
// common::Error with the text the user sees.
//
//   platform::MoveToTrash("/home/me/proj/old.txt");   // into ~/.local/share/Trash
//   platform::CopyInto("/home/me/a", "/home/me/b");    // makes /home/me/b/a
//
// Thread-safe: nothing is kept between calls.

#include <string>

namespace pendrel::platform {

// Moves path (a file, link or folder; a link itself, not its target) into the trash of
// its file system. Never deletes permanently: where there is no trash (another mount
// without a trash folder, a remote file system) it throws "无法移到回收站: %s（%s）"
// naming the path and GIO's reason.
void MoveToTrash(const std::string& path);

// The folder of the user's trash that holds the trashed items ($XDG_DATA_HOME/Trash/files,
// as GIO read it at its first use).
std::string UserTrashFilesDir();

// Renames old_path to new_path; an existing new_path is never replaced: throws
// "目标已存在: %s" then, and the system's error for any other failure.
void RenameNoReplace(const std::string& old_path, const std::string& new_path);

// Copies source into the folder dest_dir under its own name. Folders are copied with
// their contents, links are recreated as links (never followed), files keep their
// permission bits. An existing file of the same name is replaced only by renaming a
// finished copy over it, so a failed copy leaves neither a partial file nor a damaged
// old one. Throws "不能把文件夹复制到它自身之内: %s" when dest_dir is source or lies
// inside it, and "复制失败: %s: cause" for the first failing item.
void CopyInto(const std::string& source, const std::string& dest_dir);

}  // namespace pendrel::platform
