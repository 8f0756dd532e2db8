#pragma once
// Files a tool's start needs beside the tool's own configuration (Codex's model catalog and
// launch wrapper), named by a hash of their content: written once, reused unchecked. Any
// thread.

#include <string>

namespace pendrel::toolkind {

// The failure texts of one file: its check, its folder's creation and its write, and the
// context a launch wraps them in (WritePlannedFiles).
struct FileTexts {
  std::string check, mkdir, write, wrap;
  bool operator==(const FileTexts&) const = default;
};

struct PlannedFile {
  std::string folder;
  std::string name;
  std::string content;
  unsigned mode = 0644;
  FileTexts texts;
  bool operator==(const PlannedFile&) const = default;
};

// Writes the file (atomically, folders made 0755) unless one of its name is there; returns
// its path. Throws common::Error "<text>: <cause>".
std::string EnsurePlannedFile(const PlannedFile& file);

}  // namespace pendrel::toolkind
