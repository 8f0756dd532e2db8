#pragma once
// The pieces of the local-image endpoint "/local-img" that need no hub: the query, the
// extension table, the account match of ssh:// paths and the answers (the file's own bytes
// or a thumbnail). App::LocalImageMiddleware puts them together (app_local_image.cpp).
//
// Every answer of the endpoint carries "X-Content-Type-Options: nosniff" and
// "Content-Security-Policy: sandbox": an SVG opened as a page runs no script.
// Thread-safe: plain functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pendrel/platform/web_request.h"

namespace pendrel::app {

inline constexpr std::string_view kLocalImagePath = "/local-img";
inline constexpr std::int64_t kLocalImageMaxBytes = 52428800;  // 50 MiB
inline constexpr std::int64_t kThumbnailMinBytes = 204800;     // below 200 KiB: as it is
inline constexpr int kThumbnailMaxWidth = 800;
inline constexpr std::string_view kLocalImageCache = "private, max-age=300";

// The first value of key in a query ("a=1&b=2"), percent- and "+"-decoded; "" when absent.
std::string QueryValue(std::string_view query, std::string_view key);

// The lower-cased extension with its dot, from the last "." after the last "/" or "\";
// "" when there is none.
std::string LowerExtension(std::string_view path);

// The content type of a served extension (".png" -> "image/png"); nullopt when the
// extension is not served.
std::optional<std::string> LocalImageContentType(std::string_view ext);

// Both texts parse as ssh:// paths naming one account: user names equal byte for byte,
// host names equal ignoring case, ports equal (22 when not written).
bool SameSSHAuthority(std::string_view a, std::string_view b);

// An error answer: status, "text/plain; charset=utf-8", message and a line feed.
platform::WebResponse LocalImageError(int status, std::string_view message);

// The answer for a file's bytes: the bytes themselves for audio, full, ".svg", ".ico" or
// a size below 200 KiB (with the cache header), else a thumbnail at most 800 pixels wide
// (with the cache header), else, when that fails, the bytes without the cache header.
platform::WebResponse LocalImageAnswer(std::string bytes, std::int64_t size, std::string_view ext,
                                       const std::string& content_type, bool full);

}  // namespace pendrel::app
