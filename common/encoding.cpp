#include "common/encoding.h"

#include <openssl/evp.h>

#include "common/error.h"

namespace common {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kBase64Block = 4;

// 0..63 for an alphabet character, -1 otherwise.
int Base64Value(char c) {
  const std::size_t i = kBase64Alphabet.find(c);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

// Strict form: whole blocks, only alphabet characters, at most two "=" at the very end,
// and no stray bits under the padding, so one text decodes from exactly one encoding.
// Returns the number of "=" or -1 when the text is not canonical base64.
int CheckBase64(std::string_view text) {
  if (text.size() % kBase64Block != 0) return -1;
  int padding = 0;
  while (padding < 2 && text.size() > static_cast<std::size_t>(padding) &&
         text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const std::string_view body = text.substr(0, text.size() - padding);
  for (char c : body) {
    if (Base64Value(c) < 0) return -1;
  }
  if (padding > 0) {
    const int last = Base64Value(body.back());
    const int unused_bits_mask = padding == 1 ? 0x03 : 0x0F;
    if ((last & unused_bits_mask) != 0) return -1;
  }
  return padding;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  AppendBase64(out, data);
  return out;
}

void AppendBase64(std::string& out, std::string_view data) {
  const std::size_t start = out.size();
  out.resize(start + 4 * ((data.size() + 2) / 3));
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(start + static_cast<std::size_t>(n));
}

std::string Base64Decode(std::string_view text) {
  const int padding = CheckBase64(text);
  if (padding < 0) throw Error("base64 解码失败");
  if (text.empty()) return "";
  std::string out(3 * (text.size() / kBase64Block), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) throw Error("base64 解码失败");
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(static_cast<std::size_t>(n - padding));
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 计算失败");
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace common
