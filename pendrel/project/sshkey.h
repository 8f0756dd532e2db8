#pragma once
// The machine-bound key of stored SSH passwords and their AES-256-GCM sealing.
//
// Key text: salt "|" fingerprint "|" host name "|" home folder, where the fingerprint is
// the machine id (/etc/machine-id, else /var/lib/dbus/machine-id) and the sorted
// hardware addresses of the physical network interfaces, joined with "|". Only
// interfaces backed by a device count (/sys/class/net/<name>/device), so bridges, veth,
// docker, tun/tap or wireguard links coming and going leave stored passwords readable.
// Key: SHA-256 of the key text.
//
// MachineKey() derives the key once per process (first call) and never refreshes it; it
// and the sealing functions are thread-safe.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace pendrel::project {

using Key = std::array<unsigned char, 32>;

struct KeyInputs {
  std::string machine_id;
  std::vector<std::string> hardware_addresses;  // "aa:bb:cc:dd:ee:ff", sorted
  std::string host_name;
  std::string home_dir;
};

KeyInputs ReadKeyInputs();

std::string KeyText(const KeyInputs& inputs);
Key DeriveKey(const KeyInputs& inputs);
const Key& MachineKey();

// base64(nonce | ciphertext | tag). Throws common::Error when sealing fails.
std::string SealPassword(const Key& key, std::string_view password);
// Throws common::Error on bad base64, a short text ("密文太短") or a failed tag check.
std::string OpenPassword(const Key& key, std::string_view sealed);

}  // namespace pendrel::project
