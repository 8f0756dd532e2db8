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

std::optional<common::Json> DecodeObject(std::string_view text) {
  try {
    auto j = common::ParseJson(text);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace pendrel::acp
