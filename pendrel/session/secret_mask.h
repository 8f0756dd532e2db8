#pragma once
// Masking of secrets in diagnostic text: names that look like they hold a key, token,
// password, secret or private key, and the values written after them.
//
//   MaskSecrets("OPENAI_API_KEY=sk-1234567890abcdefgh cmd --token abc")
//     == "OPENAI_API_KEY=sk-1...efgh cmd --token ***"
//
// Pure functions; any thread may call them. Masking a masked text changes nothing.

#include <string>
#include <string_view>

namespace pendrel::session {

// Whether name (a variable, flag or JSON field name; case ignored) contains KEY, TOKEN,
// PASSWORD, PASSWD, SECRET, PRIVATE, CREDENTIAL or AUTHORIZATION.
bool IsSecretName(std::string_view name);

// A value as logged: its first and last 4 bytes around "..." when longer than 31 bytes,
// else "***".
std::string MaskSecretValue(std::string_view value);

// text with the value of every secret-looking name masked, in the forms NAME=value,
// --name=value, --name value, name: value, "name": "value" (JSON), and the token after
// "Bearer ". Values may be quoted; "<empty>" stays as it is.
std::string MaskSecrets(std::string_view text);

}  // namespace pendrel::session
