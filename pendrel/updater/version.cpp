#include "pendrel/updater/version.h"

#include <charconv>
#include <vector>

#include "common/error.h"
#include "common/json_fields.h"

namespace pendrel::updater {
namespace {

[[noreturn]] void WrongType(std::string_view key, common::JsonKind, const common::Json&) {
  throw common::Error(std::string(key) + " 类型错误");
}
constexpr common::JsonFields kFields(WrongType);

long WholeNumber(std::string_view part) {
  part = part.substr(0, part.find_first_of("-+"));
  long v = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return 0;
  return v;
}

}  // namespace

const PlatformDownload* VersionInfo::Platform() const {
  auto it = platforms.find(std::string(kPlatformKey));
  return it == platforms.end() ? nullptr : &it->second;
}

std::string VersionInfo::PlatformURL() const {
  const auto* p = Platform();
  return p ? p->url : std::string();
}

std::string VersionInfo::PlatformVersion() const {
  const auto* p = Platform();
  return p ? p->version : std::string();
}

VersionInfo ParseVersionInfo(std::string_view text) {
  const common::Json j = common::ParseJson(text);
  if (!j.is_object()) throw common::Error("不是 JSON 对象");
  VersionInfo v;
  v.version = kFields.Text(j, "version");
  v.url = kFields.Text(j, "url");
  v.notes = kFields.Text(j, "notes");
  if (const auto* platforms = kFields.Object(j, "platforms")) {
    for (const auto& [key, entry] : platforms->items()) {
      if (!entry.is_object()) continue;
      PlatformDownload d;
      d.url = kFields.Text(entry, "url");
      d.filename = kFields.Text(entry, "filename");
      d.version = kFields.Text(entry, "version");
      d.sha256 = kFields.Text(entry, "sha256");
      v.platforms.emplace(key, std::move(d));
    }
  }
  return v;
}

Version ParseVersion(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::string_view> parts;
  while (parts.size() < 2) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) break;
    parts.push_back(text.substr(0, dot));
    text.remove_prefix(dot + 1);
  }
  parts.push_back(text);
  Version v;
  v.major = WholeNumber(parts[0]);
  if (parts.size() > 1) v.minor = WholeNumber(parts[1]);
  if (parts.size() > 2) v.patch = WholeNumber(parts[2]);
  return v;
}

bool IsNewer(std::string_view remote, std::string_view current) {
  return ParseVersion(remote) > ParseVersion(current);
}

}  // namespace pendrel::updater
