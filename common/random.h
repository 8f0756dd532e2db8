#pragma once
// Random identifiers from the operating system's generator. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>

namespace common {

// A version-4 UUID in canonical 36-character lower-case text.
std::string NewUuidV4();
// byte_count random bytes as 2*byte_count lower-case hex digits.
std::string RandomHex(std::size_t byte_count);
std::uint64_t RandomU64();
// Fills buf with random bytes. Aborts when the OS generator fails (it never should).
void RandomBytes(void* buf, std::size_t len);

}  // namespace common
