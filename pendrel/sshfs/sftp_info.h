#pragma once
// SFTPFileInfo: one remote file or directory as an SFTP listing or stat gives it. A value
// type; any thread.

#include <cstdint>
#include <string>

namespace pendrel::sshfs {

struct SFTPFileInfo {
  std::string Name_;         // last element of the path (a listing: the entry's name)
  std::int64_t Size_ = 0;    // bytes
  bool IsDir_ = false;
  std::int64_t ModTime_ = 0;  // Unix seconds
  std::uint32_t Mode_ = 0;    // permission bits and type flags (st_mode form)

  const std::string& Name() const { return Name_; }
  std::int64_t Size() const { return Size_; }
  bool IsDir() const { return IsDir_; }
  std::int64_t ModTime() const { return ModTime_; }
  std::uint32_t Mode() const { return Mode_; }
};

}  // namespace pendrel::sshfs
