// Free helpers of the transport: line normalisation, text decoding, the protocol log's
// rotation and excerpts, and the agent's environment.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "pendrel/acp/client.h"
#include "pendrel/acp/wire.h"

namespace pendrel::acp {
namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Tools that print progress text or escape sequences before the message leave the JSON
// object intact after the first brace.
std::string normalizeJSONRPCLine(const std::string& line) {
  return std::string(parseJSONRPCLine(line).text);
}

ParsedLine parseJSONRPCLine(std::string_view line) {
  ParsedLine out{.text = common::TrimSpace(line), .value = std::nullopt, .error = {}};
  if (out.text.empty()) return out;
  // Parsing succeeds exactly where the validity test of normalizeJSONRPCLine holds, so
  // the value comes from the same text; a text that is used unparsed keeps its error.
  try {
    out.value = common::ParseJson(out.text);
    return out;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  const std::size_t brace = out.text.find('{');
  if (brace == std::string_view::npos) return out;
  const std::string_view candidate = common::TrimSpace(out.text.substr(brace));
  if (candidate.size() == out.text.size()) return out;  // the same text fails the same way
  try {
    out.value = common::ParseJson(candidate);
    out.text = candidate;
    out.error.clear();
  } catch (const std::exception&) {
    // Neither form is JSON: the trimmed line stays, with its own error.
  }
  return out;
}

std::string toUTF8(const std::string& bytes) { return common::DecodeLocalText(bytes); }

std::string cutLogExcerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Never end inside a character, so acp.log stays valid UTF-8.
  const std::string_view head = text.substr(0, max_bytes);
  return std::string(head.substr(0, common::CompletePrefixLength(head))) + "...";
}

void rotateACPLog(const std::string& dir, const std::string& log_path, std::size_t keep) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(log_path, ec)) {
    const std::string stamp = common::FormatLocal(common::Now(), "%Y%m%d-%H%M%S");
    fs::rename(log_path, fs::path(dir) / ("acp." + stamp + ".log"), ec);
  }
  std::vector<std::string> copies;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != "acp.log" && name.starts_with("acp.") && name.ends_with(".log") &&
        it->is_regular_file(ec)) {
      copies.push_back(name);
    }
  }
  std::sort(copies.begin(), copies.end());
  for (std::size_t i = 0; i + keep < copies.size(); ++i) {
    fs::remove(fs::path(dir) / copies[i], ec);
  }
}

std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  env.reserve(base.size() + overrides.size());
  for (const std::string& entry : base) {
    const std::size_t eq = entry.find('=');
    const bool overridden =
        eq != std::string::npos &&
        std::any_of(overrides.begin(), overrides.end(), [&](const auto& kv) {
          return EqualFoldAscii(std::string_view(entry).substr(0, eq), kv.first);
        });
    if (!overridden) env.push_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

std::string EncodeWire(const common::Json& value) {
  return value.dump(-1, ' ', false, common::Json::error_handler_t::replace);
}

namespace {

constexpr std::size_t kNone = std::string_view::npos;

std::size_t SkipBlanks(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  return i;
}

// t[i] is the opening quote; the index past the closing one, or kNone.
std::size_t SkipString(std::string_view t, std::size_t i) {
  for (++i;;) {
    const std::size_t q = t.find('"', i);
    if (q == kNone) return kNone;
    std::size_t slashes = 0;
    while (q - slashes > i && t[q - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return q + 1;
    i = q + 1;
  }
}

// The index past the value that starts at t[i], or kNone.
std::size_t SkipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return kNone;
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' &&
           t[i] != '\t' && t[i] != '\r' && t[i] != '\n') {
      ++i;
    }
    return i;
  }
  std::size_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = SkipString(t, i);
      if (i == kNone) return kNone;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return kNone;
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view t, std::string_view key) {
  std::size_t i = SkipBlanks(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = SkipBlanks(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    const std::size_t key_end = SkipString(t, i);
    if (key_end == kNone) return std::nullopt;
    const std::string_view name = t.substr(i + 1, key_end - i - 2);
    if (name.find('\\') != std::string_view::npos) return std::nullopt;
    i = SkipBlanks(t, key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    const std::size_t begin = SkipBlanks(t, i + 1);
    const std::size_t end = SkipValue(t, begin);
    if (end == kNone) return std::nullopt;
    if (name == key) found = t.substr(begin, end - begin);
    i = SkipBlanks(t, end);
    if (i < t.size() && t[i] == ',') i = SkipBlanks(t, i + 1);
  }
  return found;
}

std::optional<common::Json> DecodeObject(std::string_view text) {
  try {
    auto j = common::ParseJson(text);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace pendrel::acp
