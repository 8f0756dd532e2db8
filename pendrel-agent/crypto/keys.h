#pragma once
// The agent's static X25519 key, its fingerprint text and the primitives the handshake
// is built from: X25519 on libsodium (which refuses an all-zero result) and HKDF-SHA256
// on OpenSSL 3's EVP_KDF. Key material is wiped when its holder is destroyed.
// All functions are thread-safe; a StaticKey is immutable after loading.
//
//   auto loaded = pagent::crypto::LoadOrGenerateStaticKey(dir / "agent_e2e_key.bin");
//   std::string fp = pagent::crypto::Fingerprint(loaded.key->PublicBytes());

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pagent::crypto {

inline constexpr std::size_t kKeyBytes = 32;
using Key32 = std::array<std::uint8_t, kKeyBytes>;

// Overwrites the bytes so that they do not outlive their use in memory.
void Wipe(void* data, std::size_t len);
inline void Wipe(Key32& k) { Wipe(k.data(), k.size()); }
void Wipe(std::string& s);

// Bytes of a key as a string view, for hashing and encoding.
inline std::string_view View(const Key32& k) {
  return {reinterpret_cast<const char*>(k.data()), k.size()};
}

struct StaticKey {
  Key32 Private{};
  Key32 Public{};
  StaticKey() = default;
  ~StaticKey() { Wipe(Private); }
  StaticKey(const StaticKey&) = delete;
  StaticKey& operator=(const StaticKey&) = delete;
  std::string PublicBytes() const { return std::string(View(Public)); }
};

struct LoadedKey {
  std::shared_ptr<const StaticKey> key;
  bool generated = false;
  // When a file of the wrong length was found: where it was set aside (else empty).
  std::filesystem::path set_aside;
};

// Reads the 32-byte private key at path; a missing file makes a new key, written
// atomically with mode 0600. A file of another length is set aside (renamed, never
// overwritten) and replaced by a new key. A file that exists but cannot be read throws,
// so a permission mistake never silently changes the agent's identity. Throws
// common::Error: "read key file: ...", "set aside key file: ...", "write key file: ...",
// "derive pub from new key: ...", "derive pub from existing key: ...".
LoadedKey LoadOrGenerateStaticKey(const std::filesystem::path& path);

// "pndr-xxxx-xxxx-xxxx-xxxx": the first 8 bytes of SHA-256 of the key in lower-case hex;
// the empty text for an empty key.
std::string Fingerprint(std::string_view public_key);

// X25519(scalar, u). Throws common::Error when the result is all zero (a low-order point).
Key32 X25519(const Key32& scalar, const Key32& u);
// X25519 of scalar with the base point 9.
Key32 X25519Base(const Key32& scalar);

// HKDF-SHA256 (RFC 5869), extract and expand: `length` bytes. An empty salt is the RFC's
// default of HashLen zero bytes. Throws common::Error when OpenSSL refuses.
std::string HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                       std::size_t length);

// 32 bytes from the operating system's generator.
Key32 RandomKey();

}  // namespace pagent::crypto
