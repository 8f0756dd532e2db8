/*
 * Derives a key from facts about the machine and account, and seals and opens passwords with it.
 * ReadKeyInputs gathers the facts, KeyText joins them, DeriveKey hashes the text and MachineKey
 * keeps the result for the process. SealPassword and OpenPassword share one byte layout, nonce
 * then ciphertext then tag, and must change together. A fact that cannot be read becomes empty
 * instead of stopping the derivation.
 */
#include "pendrel/project/sshkey.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/encoding.h"
#include "common/error.h"
#include "common/fileio.h"

namespace pendrel::project {
namespace {

namespace fs = std::filesystem;

// Fixed for every installation; a salt, not a secret.
constexpr std::string_view kKeySalt =
    "c2361d0f8519099a3818e1be0c430ab742bb535b3aa12e9274cb881fc76c7e2e";
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kLoopbackType = "772";  // ARPHRD_LOOPBACK in sysfs "type"

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Trimmed content; empty when the file is missing or unreadable.
std::string ReadTrimmed(const fs::path& path) {
  try {
    std::string content;
    if (!common::ReadFileIfExists(path, content)) return "";
    return Trim(content);
  } catch (const common::Error&) {
    return "";
  }
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The call gets one byte less than the zeroed buffer holds, so the name stays terminated even if
  // it is cut off.
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// The account's home folder, so that a changed HOME variable does not change the key.
std::string HomeDir() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, and then 16384 bytes are used.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    // pw_dir points into buf, so the path is copied into the returned string before buf goes away.
    return found->pw_dir;
  }
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

const unsigned char* Bytes(std::string_view text) {
  static const unsigned char kNone = 0;  // OpenSSL wants a pointer also for no bytes
  return text.empty() ? &kNone : reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

// The order of the candidates is their precedence. An empty or blank file counts as missing, and
// the next one is tried.
std::string ReadMachineId(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    std::string id = ReadTrimmed(candidate);
    if (!id.empty()) return id;
  }
  return "";
}

std::vector<std::string> PhysicalHardwareAddresses(const fs::path& sys_class_net) {
  std::vector<std::string> out;
  std::error_code ec;
  // If the folder cannot be opened, the error goes to ec, the loop has no entries and the list is
  // empty.
  for (const fs::directory_entry& entry : fs::directory_iterator(sys_class_net, ec)) {
    const fs::path dir = entry.path();
    // Virtual links (bridge, veth, docker, tun/tap, wireguard, loopback) have no device.
    if (!fs::exists(dir / "device", ec)) continue;
    if (ReadTrimmed(dir / "type") == kLoopbackType) continue;
    std::string address = ReadTrimmed(dir / "address");
    if (address.empty()) continue;
    // Letter case must not affect the key. The unsigned char parameter matters because tolower is
    // undefined for negative values.
    std::transform(address.begin(), address.end(), address.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    out.push_back(std::move(address));
  }
  // Directory order is unspecified; without sorting, the same interfaces could give a different
  // key in another process.
  std::sort(out.begin(), out.end());
  return out;
}

KeyInputs ReadKeyInputs() {
  return KeyInputs{ReadMachineId(), PhysicalHardwareAddresses(), HostName(), HomeDir()};
}

// Stored passwords depend on this exact text. Machine id "m", addresses "a1" and "b2", host "h"
// and home "/u" give the salt followed by "|m|a1|b2|h|/u"; with no addresses it is "|m|h|/u".
std::string KeyText(const KeyInputs& inputs) {
  std::string fingerprint = inputs.machine_id;
  for (const std::string& address : inputs.hardware_addresses) fingerprint += "|" + address;
  std::string text(kKeySalt);
  text += "|" + fingerprint + "|" + inputs.host_name + "|" + inputs.home_dir;
  return text;
}

Key DeriveKey(const KeyInputs& inputs) {
  const std::string text = KeyText(inputs);
  Key key{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), key.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != key.size()) {
    throw common::Error("计算密钥失败");
  }
  return key;
}

const Key& MachineKey() {
  // Initialization of a local static runs once even with concurrent first calls. If the derivation
  // throws, the next call tries again.
  static const Key key = DeriveKey(ReadKeyInputs());
  return key;
}

std::string SealPassword(const Key& key, std::string_view password) {
  // One buffer holds all three parts: a 4-byte password takes 12 + 4 + 16 = 32 bytes before
  // base64.
  std::string out(kNonceBytes + password.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // A new nonce is needed for each sealing, because repeating one under the same key breaks the
  // protection of GCM.
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) {
    throw common::Error("SSH 凭据加密失败: 无法取得随机数");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  unsigned char* body = nonce + kNonceBytes;
  int len = 0;
  int tail = 0;
  // The steps stop at the first failure, beginning with a null context. GCM output is as long as
  // its input, so the tag goes right behind the body, and it can be fetched only after the final
  // step.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), body, &len, Bytes(password),
                        static_cast<int>(password.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          body + password.size()) == 1;
  if (!ok) throw common::Error("SSH 凭据加密失败");
  return common::Base64Encode(out);
}

std::string OpenPassword(const Key& key, std::string_view sealed) {
  const std::string raw = common::Base64Decode(sealed);
  if (raw.size() < kNonceBytes) throw common::Error("密文太短");
  // Both length checks must precede the subtraction below, which would wrap around for short
  // input. 20 bytes pass the first check but not this one, which needs 28; exactly 28 is a sealed
  // empty password.
  if (raw.size() < kNonceBytes + kTagBytes) throw common::Error("解密失败");
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t body_size = raw.size() - kNonceBytes - kTagBytes;
  std::string tag = raw.substr(kNonceBytes + body_size);
  std::string plain(body_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // EVP_DecryptUpdate writes plaintext before anything is verified. The tag is compared in
  // EVP_DecryptFinal_ex, so it has to be set before that call, and plain must not be returned
  // unless the whole chain succeeds.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, nonce + kNonceBytes, static_cast<int>(body_size)) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) == 1;
  if (!ok) throw common::Error("解密失败");
  return plain;
}

}  // namespace pendrel::project
