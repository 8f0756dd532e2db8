#pragma once
// The update server's version record and the version rule that decides whether it is
// newer than the running program. Values only; thread-safe.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace pendrel::updater {

// The record's key for this platform's package, and the words of the message for a
// release without one.
inline constexpr std::string_view kPlatformKey = "linux_amd64";
inline constexpr std::string_view kPlatformOS = "linux";
inline constexpr std::string_view kPlatformArch = "amd64";

struct PlatformDownload {
  std::string url;
  std::string filename;
  std::string version;
  std::string sha256;
};

struct VersionInfo {
  std::string version;
  std::string url;
  std::string notes;
  std::map<std::string, PlatformDownload> platforms;

  // This platform's entry; nullptr when there is none.
  const PlatformDownload* Platform() const;
  // This platform's url / version; empty when there is no entry.
  std::string PlatformURL() const;
  std::string PlatformVersion() const;
};

// The record as JSON text. Throws common::Error on text that is not such a record.
VersionInfo ParseVersionInfo(std::string_view text);

struct Version {
  long major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// One leading "v" dropped; at most three parts split at "." (the third holds the rest);
// each cut at its first "-" or "+"; a missing part or one that is not a whole number is 0.
Version ParseVersion(std::string_view text);
bool IsNewer(std::string_view remote, std::string_view current);

}  // namespace pendrel::updater
