#pragma once
// Who and where the program runs: the account's home folder from the user database, the
// host name, the machine's architecture and id, and its physical network addresses.
// Every call reads the system afresh; all are thread-safe.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pendrel::platform {

// The home folder the user database gives for uid; empty when it has none.
std::string AccountHome(uid_t uid);
// The real and the effective user id of this process.
uid_t RealUid();
uid_t EffectiveUid();

// The host name; empty when it cannot be read.
std::string HostName();

// The kernel's name for the machine's hardware ("x86_64", "aarch64"); std::nullopt when
// uname fails.
std::optional<std::string> MachineHardware();

// First non-empty trimmed content of the candidate files; empty when none.
std::string ReadMachineId(const std::vector<std::filesystem::path>& candidates = {
                              "/etc/machine-id", "/var/lib/dbus/machine-id"});

// Lower-case addresses of the non-loopback interfaces under sys_class_net that have a
// device link and a non-empty address, sorted; empty when the folder cannot be listed.
std::vector<std::string> PhysicalHardwareAddresses(
    const std::filesystem::path& sys_class_net = "/sys/class/net");

}  // namespace pendrel::platform
