#include "pendrel/platform/identity.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "common/fileio.h"

namespace pendrel::platform {
namespace {

namespace fs = std::filesystem;

// The hint of sysconf may be too small for an entry with long fields; ERANGE would then
// read as no home at all.
constexpr std::size_t kPasswdBufferBytes = 16384;
constexpr std::string_view kLoopbackType = "772";  // ARPHRD_LOOPBACK in sysfs "type"

std::string Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Trimmed content; empty when the file is missing or unreadable.
std::string ReadTrimmed(const fs::path& path) {
  try {
    std::string content;
    if (!common::ReadFileIfExists(path, content)) return "";
    return Trim(content);
  } catch (const common::Error&) {
    return "";
  }
}

}  // namespace

std::string AccountHome(uid_t uid) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(std::max(hint > 0 ? static_cast<std::size_t>(hint) : 0, kPasswdBufferBytes),
                  '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return "";
  }
  return found->pw_dir;
}

uid_t RealUid() { return ::getuid(); }

uid_t EffectiveUid() { return ::geteuid(); }

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

std::optional<std::string> MachineHardware() {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return std::string(u.machine);
}

std::string ReadMachineId(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    std::string id = ReadTrimmed(candidate);
    if (!id.empty()) return id;
  }
  return "";
}

std::vector<std::string> PhysicalHardwareAddresses(const fs::path& sys_class_net) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(sys_class_net, ec)) {
    const fs::path dir = entry.path();
    // Virtual links (bridge, veth, docker, tun/tap, wireguard, loopback) have no device.
    if (!fs::exists(dir / "device", ec)) continue;
    if (ReadTrimmed(dir / "type") == kLoopbackType) continue;
    std::string address = ReadTrimmed(dir / "address");
    if (address.empty()) continue;
    std::transform(address.begin(), address.end(), address.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    out.push_back(std::move(address));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pendrel::platform
