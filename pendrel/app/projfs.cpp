#include "pendrel/app/projfs.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "common/fileio.h"
#include "common/gofmt.h"

namespace pendrel::app {

namespace fs = std::filesystem;

std::string CleanRelPath(std::string_view rel) {
  std::string text(rel);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  const auto refuse = [&] { return common::Error("路径 " + common::Quote(rel) + " 超出项目目录"); };
  if (text.empty() || text.front() == '/') throw refuse();
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) throw refuse();
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) throw refuse();
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

fs::path localProjFS::full(std::string_view rel) const {
  return fs::path(workDir).lexically_normal() / CleanRelPath(rel);
}

std::string localProjFS::Read(std::string_view rel) { return common::ReadFile(full(rel)); }

namespace {

// The mode a replaced file keeps; 0644 for a new one.
mode_t ExistingMode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return 0644;
}

void WriteWithMode(const fs::path& path, std::string_view data, mode_t mode) {
  common::MakeDirs(path.parent_path());
  common::WriteFileAtomic(path, data, mode);
}

}  // namespace

void localProjFS::Write(std::string_view rel, std::string_view data) {
  const fs::path path = full(rel);
  WriteWithMode(path, data, ExistingMode(path));
}

void localProjFS::WriteSecret(std::string_view rel, std::string_view data) {
  WriteWithMode(full(rel), data, 0600);
}

void localProjFS::WriteExecutable(std::string_view rel, std::string_view data) {
  WriteWithMode(full(rel), data, 0755);
}

bool localProjFS::Exists(std::string_view rel) {
  std::error_code ec;
  return fs::exists(full(rel), ec);
}

void localProjFS::Remove(std::string_view rel) {
  const fs::path path = full(rel);
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    throw common::Error::FromErrno("删除 " + path.string() + " 失败", ec.value());
  }
}

}  // namespace pendrel::app
