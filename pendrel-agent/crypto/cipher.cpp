#include "pendrel-agent/crypto/cipher.h"

#include <sodium.h>

#include <fmt/format.h>

#include "common/error.h"

namespace pagent::crypto {

namespace {

static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeyBytes);

Key32 CopyKey(std::string_view key) {
  if (key.size() != kKeyBytes) throw common::Error("new xchacha20poly1305: bad key length");
  Key32 k;
  std::copy(key.begin(), key.end(), k.begin());
  return k;
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

void AeadSeal(const Key32& key, std::string_view nonce, std::string_view aad,
              std::string_view plaintext, std::string& box_out) {
  const std::size_t at = box_out.size();
  box_out.resize(at + plaintext.size() + kTagBytes);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(box_out.data() + at), &written, U(plaintext),
      plaintext.size(), U(aad), aad.size(), nullptr, U(nonce), key.data());
  box_out.resize(at + written);
}

bool AeadOpen(const Key32& key, std::string_view nonce, std::string_view aad,
              std::string_view box, std::string& plain_out) {
  if (nonce.size() != kNonceBytes || box.size() < kTagBytes) return false;
  plain_out.assign(box.size() - kTagBytes, '\0');
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain_out.data()), &plain_len, nullptr, U(box),
          box.size(), U(aad), aad.size(), U(nonce), key.data()) != 0) {
    plain_out.clear();
    return false;
  }
  plain_out.resize(plain_len);
  return true;
}

std::uint64_t NonceCounter(std::string_view nonce) {
  std::uint64_t ctr = 0;
  for (std::size_t i = 0; i < 8; ++i) ctr = (ctr << 8) | static_cast<unsigned char>(nonce[i]);
  return ctr;
}

SendCipher::SendCipher(std::string_view key) : key_(CopyKey(key)) {
  if (sodium_init() < 0) throw common::Error("new xchacha20poly1305: libsodium unavailable");
}

SendCipher::~SendCipher() { Wipe(key_); }

void SendCipher::SetCounterForTest(std::uint64_t counter) {
  std::lock_guard lock(mu_);
  counter_ = counter;
}

std::string SendCipher::SealInto(std::string_view plaintext, std::string& box_out) {
  std::lock_guard lock(mu_);
  if (counter_ >= kCounterLimit) throw common::Error("counter limit exceeded, rekey required");
  std::string nonce(kNonceBytes, '\0');
  for (int i = 0; i < 8; ++i)
    nonce[i] = static_cast<char>((counter_ >> (56 - 8 * i)) & 0xff);
  randombytes_buf(nonce.data() + 8, kNonceBytes - 8);
  ++counter_;
  AeadSeal(key_, nonce, {}, plaintext, box_out);
  return nonce;
}

Sealed SendCipher::Seal(std::string_view plaintext) {
  Sealed s;
  s.nonce = SealInto(plaintext, s.box);
  return s;
}

RecvCipher::RecvCipher(std::string_view key) : key_(CopyKey(key)) {
  if (sodium_init() < 0) throw common::Error("new xchacha20poly1305: libsodium unavailable");
}

RecvCipher::~RecvCipher() { Wipe(key_); }

std::string RecvCipher::Open(std::string_view nonce, std::string_view box) {
  if (nonce.size() != kNonceBytes)
    throw common::Error(fmt::format("bad nonce length: {}", nonce.size()));
  const std::uint64_t ctr = NonceCounter(nonce);
  // One lock over check, open and record: two frames of one client opened at once could
  // otherwise both pass the check with the same counter.
  std::lock_guard lock(mu_);
  if (has_recv_ && ctr <= last_ctr_)
    throw common::Error(
        fmt::format("replay or out-of-order counter: got {}, last {}", ctr, last_ctr_));
  std::string plain;
  if (!AeadOpen(key_, nonce, {}, box, plain))
    throw common::Error("aead open: message authentication failed");
  last_ctr_ = ctr;
  has_recv_ = true;
  return plain;
}

}  // namespace pagent::crypto
