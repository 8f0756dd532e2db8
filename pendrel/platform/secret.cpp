#include "pendrel/platform/secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <sodium.h>

#include "common/encoding.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/fileio.h"
#include "common/random.h"

namespace pendrel::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeyFileName = "secret.key";
// Holds the key of every protected value of this user: owner only.
constexpr mode_t kKeyFileMode = 0600;

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;
static_assert(crypto_secretbox_KEYBYTES == 32);

// One key per key-file path, read once; guarded by KeyCacheMutex().
std::mutex& KeyCacheMutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, Key>& KeyCache() {
  static std::map<std::string, Key> cache;
  return cache;
}

void InitSodium() {
  static const int rc = sodium_init();  // thread-safe once; 1 means already initialised
  if (rc < 0) throw common::Error("初始化 libsodium 失败");
}

enum class ReadResult { kOk, kMissing };

// Reads an existing key file; throws when it is a link, not a regular file or not 32 bytes.
ReadResult ReadKeyFile(const fs::path& path, Key& key) {
  const int fd_raw = common::OpenNoIntr(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd_raw < 0) {
    if (errno == ENOENT) return ReadResult::kMissing;
    if (errno == ELOOP)
      throw common::Error(fmt::format("密钥文件 {} 是链接，拒绝使用", path.string()));
    throw common::Error::FromErrno(fmt::format("读取密钥文件 {} 失败", path.string()), errno);
  }
  common::UniqueFd fd(fd_raw);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    throw common::Error::FromErrno(fmt::format("读取密钥文件 {} 失败", path.string()), errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(key.size())) {
    throw common::Error(fmt::format("密钥文件 {} 不是 32 字节的普通文件，拒绝使用", path.string()));
  }
  std::string data;
  if (const int err = common::ReadAll(fd.Get(), data); err != 0) {
    throw common::Error::FromErrno(fmt::format("读取密钥文件 {} 失败", path.string()), err);
  }
  if (data.size() != key.size()) {
    sodium_memzero(data.data(), data.size());
    throw common::Error(fmt::format("密钥文件 {} 不是 32 字节的普通文件，拒绝使用", path.string()));
  }
  std::copy(data.begin(), data.end(), key.begin());
  sodium_memzero(data.data(), data.size());
  return ReadResult::kOk;
}

// Writes a fresh key under a temporary name and links it into place. link(2) never
// replaces an existing file, so of two processes starting at once one key wins and the
// other process reads it.
void CreateKeyFile(const fs::path& dir, const fs::path& path) {
  common::MakeDirs(dir);
  const fs::path tmp = dir / fmt::format("{}.tmp-{}", kKeyFileName, common::RandomHex(8));
  const auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return common::Error::FromErrno(fmt::format("创建密钥文件 {} 失败", path.string()), err);
  };
  common::UniqueFd fd(
      common::OpenNoIntr(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kKeyFileMode));
  if (!fd.Valid()) {
    throw common::Error::FromErrno(fmt::format("创建密钥文件 {} 失败", path.string()), errno);
  }
  Key fresh{};
  randombytes_buf(fresh.data(), fresh.size());
  const int werr = common::WriteAll(
      fd.Get(), std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
  sodium_memzero(fresh.data(), fresh.size());
  if (werr != 0) throw fail(werr);
  if (::fchmod(fd.Get(), kKeyFileMode) != 0 || ::fsync(fd.Get()) != 0) throw fail(errno);
  if (fd.Close() != 0) throw fail(errno);
  const int link_rc = ::link(tmp.c_str(), path.c_str());
  const int link_err = errno;
  ::unlink(tmp.c_str());
  if (link_rc != 0 && link_err != EEXIST) throw fail(link_err);
  common::UniqueFd dir_fd(common::OpenNoIntr(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (dir_fd.Valid()) ::fsync(dir_fd.Get());
}

// The key of data_dir, from the cache or the file; nullopt when there is no key file and
// create is false.
std::optional<Key> LoadKey(const fs::path& data_dir, bool create) {
  InitSodium();
  const fs::path path = (data_dir / kKeyFileName).lexically_normal();
  std::lock_guard lock(KeyCacheMutex());
  auto& cache = KeyCache();
  if (auto it = cache.find(path.string()); it != cache.end()) return it->second;
  Key key{};
  if (ReadKeyFile(path, key) == ReadResult::kMissing) {
    if (!create) return std::nullopt;
    CreateKeyFile(path.parent_path(), path);
    if (ReadKeyFile(path, key) == ReadResult::kMissing) {
      throw common::Error(fmt::format("创建密钥文件 {} 失败", path.string()));
    }
  }
  cache.emplace(path.string(), key);
  return key;
}

}  // namespace

std::string ProtectSecret(const fs::path& data_dir, std::string_view clear) {
  const Key key = *LoadKey(data_dir, /*create=*/true);
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), nonce,
                        key.data());
  return std::string(kProtectedMarker) + common::Base64Encode(out);
}

std::optional<std::string> UnprotectSecret(const fs::path& data_dir, std::string_view stored) {
  if (!IsProtectedSecret(stored)) return std::nullopt;
  std::string box;
  try {
    box = common::Base64Decode(stored.substr(kProtectedMarker.size()));
  } catch (const common::Error&) {
    return std::nullopt;
  }
  if (box.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  const std::optional<Key> key = LoadKey(data_dir, /*create=*/false);
  if (!key) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(box.data());
  const unsigned char* cipher = nonce + crypto_secretbox_NONCEBYTES;
  const std::size_t cipher_len = box.size() - crypto_secretbox_NONCEBYTES;
  std::string clear(cipher_len - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()), cipher, cipher_len,
                                 nonce, key->data()) != 0) {
    return std::nullopt;
  }
  return clear;
}

bool IsProtectedSecret(std::string_view stored) { return stored.starts_with(kProtectedMarker); }

void ForgetSecretKeys() {
  std::lock_guard lock(KeyCacheMutex());
  KeyCache().clear();
}

}  // namespace pendrel::platform
