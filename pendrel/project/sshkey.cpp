#include "pendrel/project/sshkey.h"

#include <cstdlib>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/encoding.h"
#include "common/error.h"
#include "pendrel/platform/identity.h"

namespace pendrel::project {
namespace {

// Fixed for every installation; a salt, not a secret.
constexpr std::string_view kKeySalt =
    "c2361d0f8519099a3818e1be0c430ab742bb535b3aa12e9274cb881fc76c7e2e";
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The account's home folder, so that a changed HOME variable does not change the key.
std::string HomeDir() {
  std::string home = platform::AccountHome(platform::RealUid());
  if (!home.empty()) return home;
  const char* env = std::getenv("HOME");
  return env != nullptr ? env : "";
}

const unsigned char* Bytes(std::string_view text) {
  static const unsigned char kNone = 0;  // OpenSSL wants a pointer also for no bytes
  return text.empty() ? &kNone : reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

KeyInputs ReadKeyInputs() {
  return KeyInputs{platform::ReadMachineId(), platform::PhysicalHardwareAddresses(),
                   platform::HostName(), HomeDir()};
}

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
  static const Key key = DeriveKey(ReadKeyInputs());
  return key;
}

std::string SealPassword(const Key& key, std::string_view password) {
  std::string out(kNonceBytes + password.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) {
    throw common::Error("SSH 凭据加密失败: 无法取得随机数");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  unsigned char* body = nonce + kNonceBytes;
  int len = 0;
  int tail = 0;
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
  if (raw.size() < kNonceBytes + kTagBytes) throw common::Error("解密失败");
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t body_size = raw.size() - kNonceBytes - kTagBytes;
  std::string tag = raw.substr(kNonceBytes + body_size);
  std::string plain(body_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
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
