#include "pendrel-agent/crypto/keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/error.h"
#include "common/fileio.h"

namespace pagent::crypto {

namespace {

constexpr mode_t kKeyFileMode = 0600;

void InitSodium() {
  // sodium_init is idempotent and thread-safe; a failure leaves no working generator.
  if (sodium_init() < 0) std::abort();
}

// The file's bytes; false when it does not exist. Throws when it exists and cannot be read.
bool ReadKeyFile(const std::filesystem::path& path, std::string& out) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw common::Error::Wrap("read key file", ec.message());
    return false;
  }
  try {
    out = common::ReadFile(path);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("read key file", e);
  }
  return true;
}

}  // namespace

void Wipe(void* data, std::size_t len) { sodium_memzero(data, len); }

void Wipe(std::string& s) {
  if (!s.empty()) Wipe(s.data(), s.size());
  s.clear();
}

Key32 RandomKey() {
  InitSodium();
  Key32 k;
  randombytes_buf(k.data(), k.size());
  return k;
}

Key32 X25519(const Key32& scalar, const Key32& u) {
  InitSodium();
  Key32 out;
  if (crypto_scalarmult(out.data(), scalar.data(), u.data()) != 0) {
    Wipe(out);
    throw common::Error("x25519: all-zero shared secret (low-order point)");
  }
  return out;
}

Key32 X25519Base(const Key32& scalar) {
  InitSodium();
  Key32 out;
  if (crypto_scalarmult_base(out.data(), scalar.data()) != 0)
    throw common::Error("x25519: base point multiplication failed");
  return out;
}

std::string HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                       std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) throw common::Error("hkdf: HKDF not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) throw common::Error("hkdf: no context");
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) {
    Wipe(out);
    throw common::Error("hkdf: derive failed");
  }
  return out;
}

std::string Fingerprint(std::string_view public_key) {
  if (public_key.empty()) return "";
  std::string hex = common::Sha256Hex(public_key).substr(0, 16);
  return fmt::format("pndr-{}-{}-{}-{}", hex.substr(0, 4), hex.substr(4, 4), hex.substr(8, 4),
                     hex.substr(12, 4));
}

LoadedKey LoadOrGenerateStaticKey(const std::filesystem::path& path) {
  LoadedKey result;
  auto key = std::make_shared<StaticKey>();
  std::string bytes;
  const bool exists = ReadKeyFile(path, bytes);
  if (exists && bytes.size() == kKeyBytes) {
    std::copy(bytes.begin(), bytes.end(), key->Private.begin());
    Wipe(bytes);
    try {
      key->Public = X25519Base(key->Private);
    } catch (const std::exception& e) {
      throw common::Error::Wrap("derive pub from existing key", e);
    }
    result.key = std::move(key);
    return result;
  }
  Wipe(bytes);
  if (exists) {
    try {
      result.set_aside = common::SetAsideCorrupt(path);
    } catch (const std::exception& e) {
      throw common::Error::Wrap("set aside key file", e);
    }
  }
  key->Private = RandomKey();
  try {
    key->Public = X25519Base(key->Private);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("derive pub from new key", e);
  }
  try {
    common::WriteFileAtomic(path, View(key->Private), kKeyFileMode);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("write key file", e);
  }
  result.key = std::move(key);
  result.generated = true;
  return result;
}

}  // namespace pagent::crypto
