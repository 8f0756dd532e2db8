#pragma once
// Explorer: the file panel's view of local paths — the listing of one folder, a text
// preview of a file, the description of one path and the paged recent files of a project
// folder. Remote (ssh://) paths belong to the SSH explorer. Every failure throws
// common::Error with the text the front end shows.
//
// Thread-safe: the only state is the recent-files cache, which has its own lock, so the
// front end's calls may run concurrently. The hub owns one Explorer.

#include <string>
#include <string_view>
#include <vector>

#include "pendrel/fsexplorer/entry.h"
#include "pendrel/fsexplorer/recent.h"

namespace pendrel::fsexplorer {

// Lexical cleaning of a "/"-separated local path: repeated separators collapse, "."
// elements go, ".." removes the element before it ("/.." stays "/"), no trailing
// separator; "" becomes ".".
std::string CleanLocalPath(std::string_view path);

class Explorer {
 public:
  Explorer() = default;
  Explorer(const Explorer&) = delete;
  Explorer& operator=(const Explorer&) = delete;

  // The folder's items without the ignored names, folders first, each Path the cleaned
  // join of folder and name. Items are described as they are, links not followed; an
  // item that cannot be described is left out. Throws "无法读取目录: %w".
  std::vector<FileEntry> List(const std::string& folder) const;

  // The first kPreviewContentLimit bytes of a file (links followed). Throws
  // "文件不存在: %w", the too-large message of CheckPreviewSize, "读取失败: %w", or the
  // binary message of PreviewOf.
  FileContentResult ReadContent(const std::string& path) const;

  // The description of path, links followed; Path is the argument with "\" turned into
  // "/". The file system's error is thrown unchanged.
  FileEntry GetInfo(const std::string& path) const;

  // A page of the files under root, newest first (see RecentPage). Throws the page
  // messages, "无法读取目录: %w", "最近修改的根路径不是目录: %s",
  // "扫描最近修改文件失败: %w" or the file-limit message.
  std::vector<FileEntry> ListRecent(const std::string& root, int offset, int limit);

 private:
  recentFilesCache recent_;
};

}  // namespace pendrel::fsexplorer
