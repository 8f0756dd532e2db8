#pragma once
// The two halves of a session: SendCipher seals with XChaCha20-Poly1305 (IETF) under a
// 24-byte nonce of an 8-byte big-endian frame counter and 16 random bytes; RecvCipher
// opens and insists on strictly rising counters (gaps allowed). Each is safe to use from
// several threads: its lock covers the whole seal, or the whole check, open and record.
// Keys are copied in and wiped when the cipher is destroyed.
//
//   SendCipher tx(keys.agent_to_client);
//   Sealed s = tx.Seal(plaintext);              // throws at the counter limit
//   RecvCipher rx(keys.client_to_agent);
//   std::string plain = rx.Open(nonce, box);    // throws on replay or forgery

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "pendrel-agent/crypto/keys.h"

namespace pagent::crypto {

inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
// Seal refuses from this counter on; a new hello gives a new session.
inline constexpr std::uint64_t kCounterLimit = std::uint64_t{1} << 60;

struct Sealed {
  std::string nonce;  // 24 bytes
  std::string box;    // ciphertext followed by the 16-byte tag
};

class SendCipher {
 public:
  // Throws "new xchacha20poly1305: bad key length" for a key that is not 32 bytes.
  explicit SendCipher(std::string_view key);
  explicit SendCipher(const Key32& key) : SendCipher(View(key)) {}
  ~SendCipher();
  SendCipher(const SendCipher&) = delete;
  SendCipher& operator=(const SendCipher&) = delete;

  // Throws "counter limit exceeded, rekey required"; the counter then stays.
  Sealed Seal(std::string_view plaintext);
  // Appends the sealed bytes to box_out (no copy of the plaintext); returns the nonce.
  std::string SealInto(std::string_view plaintext, std::string& box_out);
  void SetCounterForTest(std::uint64_t counter);

 private:
  std::mutex mu_;
  Key32 key_{};
  std::uint64_t counter_ = 0;  // guarded by mu_: the counter of the next frame
};

class RecvCipher {
 public:
  explicit RecvCipher(std::string_view key);
  explicit RecvCipher(const Key32& key) : RecvCipher(View(key)) {}
  ~RecvCipher();
  RecvCipher(const RecvCipher&) = delete;
  RecvCipher& operator=(const RecvCipher&) = delete;

  // Throws "bad nonce length: N", "replay or out-of-order counter: got N, last M",
  // "aead open: message authentication failed". Nothing is recorded on failure.
  std::string Open(std::string_view nonce, std::string_view box);

 private:
  std::mutex mu_;
  Key32 key_{};
  std::uint64_t last_ctr_ = 0;  // guarded by mu_
  bool has_recv_ = false;       // guarded by mu_
};

// XChaCha20-Poly1305 (IETF) itself, with associated data: the ciphers' one primitive.
// AeadOpen returns false when the tag does not verify or the sizes are wrong.
void AeadSeal(const Key32& key, std::string_view nonce, std::string_view aad,
              std::string_view plaintext, std::string& box_out);
[[nodiscard]] bool AeadOpen(const Key32& key, std::string_view nonce, std::string_view aad,
                            std::string_view box, std::string& plain_out);

// The counter a nonce carries (its first 8 bytes, big-endian). nonce has 24 bytes.
std::uint64_t NonceCounter(std::string_view nonce);

}  // namespace pagent::crypto
