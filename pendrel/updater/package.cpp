#include "pendrel/updater/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <zip.h>

#include "common/error.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/nofollow.h"

namespace pendrel::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNewSuffix = ".new";
constexpr std::string_view kOldSuffix = ".old";
constexpr std::size_t kCopyChunk = 32768;
constexpr mode_t kExecMode = 0755;
constexpr mode_t kPlainMode = 0644;
constexpr std::uint8_t kOpsysUnix = ZIP_OPSYS_UNIX;

[[noreturn]] void Unsafe(const std::string& name) {
  throw common::Error("更新包含不安全的条目: " + name);
}

// The common top folder of every name, "" when there is none.
std::string CommonPrefix(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  const auto slash = names.front().find('/');
  if (slash == std::string::npos || slash == 0) return {};
  const std::string prefix = names.front().substr(0, slash + 1);
  for (const auto& n : names) {
    if (n.compare(0, prefix.size(), prefix) != 0) return {};
  }
  return prefix;
}

// The mode to write an entry with; throws for what may not be installed.
mode_t EntryMode(zip_t* z, zip_uint64_t i, const std::string& name) {
  std::uint8_t opsys = 0;
  std::uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) != 0) Unsafe(name);
  if (opsys != kOpsysUnix) return kExecMode;  // no mode recorded
  const mode_t mode = attr >> 16;
  if (mode == 0) return kExecMode;
  const mode_t type = mode & S_IFMT;
  if (type != 0 && type != S_IFREG) Unsafe(name);  // a link, device, pipe or socket
  if ((mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) Unsafe(name);
  return (mode & 0111) != 0 ? kExecMode : kPlainMode;
}

// The entry's place below the folder; nullopt for folders and empty names.
std::optional<fs::path> Relative(const std::string& name, const std::string& prefix) {
  if (!name.empty() && name.back() == '/') return std::nullopt;
  std::string rest = name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
  if (rest.empty()) return std::nullopt;
  if (rest.front() == '/' || rest.find('\\') != std::string::npos) Unsafe(name);
  const fs::path rel = fs::path(rest).lexically_normal();
  if (rel.empty() || rel.is_absolute()) Unsafe(name);
  for (const auto& part : rel) {
    if (part == "..") Unsafe(name);
  }
  return rel;
}

fs::path WithSuffix(const fs::path& p, std::string_view suffix) {
  return p.parent_path() / (p.filename().string() + std::string(suffix));
}

bool Exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Moves one file for target; a failure names the target.
void Rename(const fs::path& from, const fs::path& to, const fs::path& target) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw common::Error::FromErrno(fmt::format("替换 {} 失败", target.filename().string()), errno);
  }
}

struct Move {
  fs::path target;
  bool had_old = false;
};

// Puts the folder back as it was before the moves, newest first.
void Restore(const std::vector<Move>& moves) {
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    if (it->had_old) {
      if (::rename(WithSuffix(it->target, kOldSuffix).c_str(), it->target.c_str()) != 0) {
        common::Log("updater", "restore {}: {}", it->target.string(), std::strerror(errno));
      }
    } else {
      ::unlink(it->target.c_str());
    }
  }
}

}  // namespace

struct Package::Archive {
  zip_t* z = nullptr;
  ~Archive() {
    if (z) zip_discard(z);
  }
};

Package::Package() : archive_(std::make_unique<Archive>()) {}
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

Package OpenPackage(const fs::path& path) {
  Package pkg;
  int err = 0;
  pkg.archive_->z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!pkg.archive_->z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw common::Error("打开 zip 失败: " + text);
  }
  zip_t* z = pkg.archive_->z;
  const zip_int64_t count = zip_get_num_entries(z, 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* n = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!n) throw common::Error(std::string("打开 zip 失败: ") + zip_strerror(z));
    names.emplace_back(n);
  }
  const std::string prefix = CommonPrefix(names);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const std::string& name = names[idx];
    const auto rel = Relative(name, prefix);
    if (!rel) continue;  // a folder: made as its files need it
    pkg.entries_.push_back({idx, name, *rel, EntryMode(z, idx, name)});
  }
  return pkg;
}

void Package::CopyEntry(const PackageEntry& entry, int fd) const {
  auto fail = [&](const std::string& why) {
    return common::Error(fmt::format("解压 {} 失败: {}", entry.archive_name, why));
  };
  zip_file_t* f = zip_fopen_index(archive_->z, entry.index, 0);
  if (!f) throw fail(zip_strerror(archive_->z));
  std::array<char, kCopyChunk> buf;
  for (;;) {
    const zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) {
      std::string why = zip_file_strerror(f);
      zip_fclose(f);
      throw fail(why);
    }
    if (n == 0) break;
    if (const int e = common::WriteAll(fd, std::string_view(buf.data(), static_cast<std::size_t>(n)));
        e != 0) {
      zip_fclose(f);
      throw fail(std::strerror(e));
    }
  }
  // The checksum of a Deflate entry is checked once the whole entry has been read.
  if (zip_fclose(f) != 0) throw fail("CRC 校验失败");
}

namespace {

// Writes every entry beside its target; returns the staged files. On failure the staged
// files are removed and the error rethrown.
std::vector<fs::path> Stage(const Package& package, const fs::path& dir) {
  std::vector<fs::path> staged;
  try {
    for (const auto& e : package.Entries()) {
      const fs::path target = dir / e.relative;
      const fs::path temp = WithSuffix(target, kNewSuffix);
      ::unlink(temp.c_str());  // a leftover of an earlier attempt; links are not followed
      common::UniqueFd fd =
          common::OpenFileBelow(dir, temp, O_WRONLY | O_CREAT | O_EXCL, e.mode, kExecMode);
      staged.push_back(temp);
      if (::fchmod(fd.Get(), e.mode) != 0 ) {
        throw common::Error::FromErrno(fmt::format("解压 {} 失败", e.archive_name), errno);
      }
      package.CopyEntry(e, fd.Get());
      if (::fsync(fd.Get()) != 0) {
        throw common::Error::FromErrno(fmt::format("解压 {} 失败", e.archive_name), errno);
      }
    }
  } catch (...) {
    for (const auto& p : staged) ::unlink(p.c_str());
    throw;
  }
  return staged;
}

}  // namespace

std::vector<fs::path> Install(const Package& package, const fs::path& install_dir) {
  const fs::path dir = install_dir.lexically_normal();
  const std::vector<fs::path> staged = Stage(package, dir);
  std::vector<Move> moves;
  std::vector<fs::path> written;
  std::size_t i = 0;
  try {
    for (; i < staged.size(); ++i) {
      const fs::path target = dir / package.Entries()[i].relative;
      Move m{target, Exists(target)};
      if (m.had_old) {
        const fs::path old = WithSuffix(target, kOldSuffix);
        ::unlink(old.c_str());
        Rename(target, old, target);
      }
      moves.push_back(m);
      Rename(staged[i], target, target);
      written.push_back(target);
    }
  } catch (...) {
    Restore(moves);
    for (; i < staged.size(); ++i) ::unlink(staged[i].c_str());
    throw;
  }
  return written;
}

void CleanupOldFiles(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::regular) continue;
    const std::string name = it->path().filename().string();
    if (name.size() <= kOldSuffix.size() ||
        name.compare(name.size() - kOldSuffix.size(), kOldSuffix.size(), kOldSuffix) != 0) {
      continue;
    }
    const fs::path original = it->path().parent_path() / name.substr(0, name.size() - kOldSuffix.size());
    if (Exists(original)) fs::remove(it->path(), sec);
  }
}

}  // namespace pendrel::updater
