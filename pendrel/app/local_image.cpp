#include "pendrel/app/local_image.h"

#include <array>
#include <cctype>
#include <utility>

#include "pendrel/platform/image_codec.h"
#include "pendrel/sshfs/paths.h"

namespace pendrel::app {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kContentTypes{{
    {".png", "image/png"},     {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},     {".webp", "image/webp"},   {".bmp", "image/bmp"},
    {".ico", "image/x-icon"},  {".svg", "image/svg+xml"}, {".wav", "audio/wav"},
    {".wave", "audio/wav"},    {".mp3", "audio/mpeg"},    {".m4a", "audio/mp4"},
    {".flac", "audio/flac"},   {".ogg", "audio/ogg"},     {".oga", "audio/ogg"},
    {".aac", "audio/aac"},     {".opus", "audio/opus"},   {".webm", "audio/webm"},
    {".aiff", "audio/aiff"},   {".aif", "audio/aiff"},    {".wma", "audio/x-ms-wma"},
}};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte; a broken escape stays as written.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void AddSecurityHeaders(platform::WebResponse& r) {
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Content-Security-Policy", "sandbox");
}

platform::WebResponse Bytes(std::string body, std::string type, bool cache) {
  platform::WebResponse r{200, std::move(type), std::move(body), {}};
  if (cache) r.headers.emplace_back("Cache-Control", std::string(kLocalImageCache));
  AddSecurityHeaders(r);
  return r;
}

}  // namespace

std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (Unescape(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1));
  }
  return {};
}

std::string LowerExtension(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return Lower(path.substr(dot));
}

std::optional<std::string> LocalImageContentType(std::string_view ext) {
  for (const auto& [e, type] : kContentTypes) {
    if (e == ext) return std::string(type);
  }
  return std::nullopt;
}

bool SameSSHAuthority(std::string_view a, std::string_view b) {
  try {
    const auto x = sshfs::ParseRemotePath(a);
    const auto y = sshfs::ParseRemotePath(b);
    return x.Username == y.Username && Lower(x.Host) == Lower(y.Host) && x.Port == y.Port;
  } catch (const std::exception&) {
    return false;
  }
}

platform::WebResponse LocalImageError(int status, std::string_view message) {
  platform::WebResponse r{status, "text/plain; charset=utf-8", std::string(message) + "\n", {}};
  AddSecurityHeaders(r);
  return r;
}

platform::WebResponse LocalImageAnswer(std::string bytes, std::int64_t size, std::string_view ext,
                                       const std::string& content_type, bool full) {
  const bool raw = content_type.starts_with("audio/") || full || ext == ".svg" || ext == ".ico" ||
                   size < kThumbnailMinBytes;
  if (raw) return Bytes(std::move(bytes), content_type, true);
  try {
    auto thumb = platform::ThumbnailEncode(bytes, kThumbnailMaxWidth);
    return Bytes(std::move(thumb.bytes), thumb.ext == ".png" ? "image/png" : "image/jpeg", true);
  } catch (const std::exception&) {
    return Bytes(std::move(bytes), content_type, false);
  }
}

}  // namespace pendrel::app
