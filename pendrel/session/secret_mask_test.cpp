#include "pendrel/session/secret_mask.h"

#include <string>

#include <gtest/gtest.h>

namespace pendrel::session {
namespace {

TEST(SecretMaskTest, NamesThatLookSecret) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"OPENAI_API_KEY", true},
      {"api-key", true},
      {"apikey", true},
      {"AWS_ACCESS_KEY_ID", true},
      {"ssh_private_key", true},
      {"PRIVATE", true},
      {"ANTHROPIC_AUTH_TOKEN", true},
      {"gh_token", true},
      {"Token", true},
      {"DB_PASSWORD", true},
      {"mysql_passwd", true},
      {"PassWd", true},
      {"CLIENT_SECRET", true},
      {"secretName", true},
      {"GOOGLE_CREDENTIALS", true},
      {"Authorization", true},
      {"MODEL", false},
      {"sessionID", false},
      {"topicID", false},
      {"resumeID", false},
      {"tool", false},
      {"PATH", false},
      {"PWD", false},
      {"OPENAI_BASE_URL", false},
      {"cmd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSecretName(c.name), c.secret) << c.name;
}

TEST(SecretMaskTest, MasksValuesAfterSecretNames) {
  const std::string long_key = "sk-1234567890abcdefghijklmnopqrstuvwxyz-efgh";  // sk-1...efgh
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      // Environment assignments, as the start lines list them.
      {"env=OPENAI_API_KEY=" + long_key + ", MODEL=gpt",
       "env=OPENAI_API_KEY=sk-1...efgh, MODEL=gpt"},
      {"GH_TOKEN=abc PATH=/bin", "GH_TOKEN=*** PATH=/bin"},
      {"db_passwd=hunter2;user=me", "db_passwd=***;user=me"},
      {"ANTHROPIC_AUTH_TOKEN=<empty>", "ANTHROPIC_AUTH_TOKEN=<empty>"},
      {"SECRET=\"two words here\"", "SECRET=\"***\""},
      {"SECRET=\"two words here and a few more there\"", "SECRET=\"two ...here\""},
      {"SSH_PRIVATE_KEY='k'", "SSH_PRIVATE_KEY='***'"},
      // Command-line flags, with "=" or a separate argument.
      {"cmd=claude --api-key=" + long_key + " --model m",
       "cmd=claude --api-key=sk-1...efgh --model m"},
      {"cmd=tool --token abc --verbose", "cmd=tool --token *** --verbose"},
      {"cmd=tool --password --verbose", "cmd=tool --password --verbose"},  // no value follows
      {"cmd=tool -p x --secret-file=/run/s", "cmd=tool -p x --secret-file=***"},
      // JSON fields, spaced or not; other fields untouched.
      {R"({"apiKey":")" + long_key + R"(","model":"m"})",
       R"({"apiKey":"sk-1...efgh","model":"m"})"},
      {R"({"password" : "p\"w", "user": "me"})", R"({"password" : "***", "user": "me"})"},
      {R"({"private_key": ""})", R"({"private_key": ""})"},
      // Headers and "name: value".
      {"Authorization: Bearer " + long_key, "Authorization: Bearer sk-1...efgh"},
      {"authorization=Basic dXNlcjpwYXNz", "authorization=Basic ***"},
      {"header bearer abcdefghijkl", "header bearer ***"},
      {"token: abc", "token: ***"},
      // Nothing that looks secret.
      {"START topic=abc tool=claude resumeID=\"\" cmd=claude --resume x",
       "START topic=abc tool=claude resumeID=\"\" cmd=claude --resume x"},
      {"SAVE_SID topicID=t sessionID=0123-4567", "SAVE_SID topicID=t sessionID=0123-4567"},
      {"MONKEY business", "MONKEY business"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskSecrets(c.text), c.want) << c.text;
    EXPECT_EQ(MaskSecrets(MaskSecrets(c.text)), c.want) << "twice: " << c.text;
  }
}

}  // namespace
}  // namespace pendrel::session
