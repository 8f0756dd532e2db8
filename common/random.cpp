/*
 * Turns bytes from getrandom into UUIDs, hex text and numbers. The other functions draw through
 * RandomBytes, which returns only once the buffer is full, so they have no error or short read to
 * handle.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/encoding.h"

namespace common {

void RandomBytes(void* buf, std::size_t len) {
  auto* out = static_cast<unsigned char*>(buf);
  while (len > 0) {
    // The call may deliver fewer bytes than asked, so the loop goes on with the rest; a len of 0
    // makes no call.
    const ssize_t n = ::getrandom(out, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the OS generator no identifier or key can be trusted: stop here.
      std::perror("getrandom");
      std::abort();
    }
    out += n;
    len -= static_cast<std::size_t>(n);
  }
}

std::string NewUuidV4() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  // For example 0xAB becomes 0x0B | 0x40 = 0x4B, which makes the 13th hex digit a 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10 (RFC 4122)
  const std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string RandomHex(std::size_t byte_count) {
  std::string bytes(byte_count, '\0');
  RandomBytes(bytes.data(), bytes.size());
  return HexEncode(bytes);
}

std::uint64_t RandomU64() {
  std::uint64_t value = 0;
  RandomBytes(&value, sizeof value);
  return value;
}

}  // namespace common
