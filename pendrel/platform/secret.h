#pragma once
// Secrets kept in the program's own files (API keys, tokens), protected for the current
// user: libsodium crypto_secretbox under a random 32-byte key in "secret.key" of the data
// directory (mode 0600). A protected value is kProtectedMarker followed by
// base64(nonce || box); anything else is a value that an older file holds in clear.
//
// Thread-safe. The key is read (or created) once per data directory and kept for the life
// of the process.
//
//   std::string stored = platform::ProtectSecret(data_dir, key);
//   std::optional<std::string> clear = platform::UnprotectSecret(data_dir, stored);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pendrel::platform {

// Tells protected values from clear ones.
inline constexpr std::string_view kProtectedMarker = "pnsec1:";

// The protected form of clear, with a fresh nonce on every call. Creates the key file (and
// the data directory) when missing. Throws common::Error when the key file cannot be made
// or is refused (a link, or not 32 bytes).
[[nodiscard]] std::string ProtectSecret(const std::filesystem::path& data_dir,
                                        std::string_view clear);

// The clear value of a protected one; nullopt when it lacks the marker, does not decode or
// does not authenticate under this data directory's key (a file from another account), or
// when there is no key file yet (none is created). Throws common::Error when the key file
// is refused.
[[nodiscard]] std::optional<std::string> UnprotectSecret(const std::filesystem::path& data_dir,
                                                         std::string_view stored);

// True when stored carries the marker.
[[nodiscard]] bool IsProtectedSecret(std::string_view stored);

// Drops the keys read so far, so the next call reads the key file again. For tests.
void ForgetSecretKeys();

}  // namespace pendrel::platform
