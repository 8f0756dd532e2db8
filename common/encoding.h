#pragma once
// Base64 (standard alphabet, with padding) and SHA-256 on OpenSSL.

#include <string>
#include <string_view>

namespace common {

std::string Base64Encode(std::string_view data);
// Appends the base64 text of data to out: one pass, for texts that embed a large one.
void AppendBase64(std::string& out, std::string_view data);
// Throws common::Error ("base64 解码失败") on bad input (also bad padding).
std::string Base64Decode(std::string_view text);
// SHA-256 of data as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);
std::string HexEncode(std::string_view data);

}  // namespace common
