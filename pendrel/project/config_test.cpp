/*
 * Checks Config's JSON form, its session and run configuration lookups and its stored SSH
 * passwords. Tests mostly parse a text into a Config, query or change it through its methods, and
 * compare the result, often as exact JSON text, since member order and omission are part of the
 * file format. The password tests use the process's own machine-bound key, so texts that must open
 * are sealed within the same test. Every test builds its own records and shares no state with the
 * others.
 */
#include "pendrel/project/config.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/json.h"
#include "tests/support/source_path.h"

namespace pendrel::project {
namespace {

namespace fs = std::filesystem;
using common::Json;

constexpr std::string_view kDecryptMessage =
    "SSH 凭据解密失败（硬件指纹/账号变化），需要重新输入密码";

// A file that cannot be opened gives an empty string, not an error, so the caller has to check for
// that. Binary mode keeps the bytes exact for the comparison.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(pendrel::test::SourcePath("pendrel/project") / "testdata" / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

RunConfig Run(const char* name, const char* command) {
  RunConfig r;
  r.name = name;
  r.command = command;
  return r;
}

// Fills each declared member except extra. The maps are listed out of order on purpose of the
// check: "codex" precedes "claude-code" here, but std::map sorts them, so the pinned file has
// "claude-code" first.
Config FullConfig() {
  Config c;
  c.toolId = "claude-code";
  c.sessionId = "legacy-1";
  c.sessionIds = {{"codex", "x1"}, {"claude-code", "c1"}};
  c.acpModes = {{"kilo", "code"}, {"claude-code", "plan"}};
  c.runConfig = Run("", "npm start");
  c.runConfigs = {
      RunConfig{"dev", "make && ./run <args>", "/srv/app", true, "export A=1\nexport B=2", true},
      Run("test", "ctest")};
  c.cloudPlatform =
      CloudPlatform{true, "https://git.example.com/p.git", "https://git.example.com/p/issues",
                    "https://git.example.com/p/bugs"};
  // These two texts are only carried through JSON and never opened, so they need not match this
  // machine's key.
  c.sshCreds["root@10.0.0.5:22"] = {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIj"};
  c.sshCreds["admin@host:2222"] = {"NMZOjG8OpK9E6c/DIiBqu/gASIzRhEwmPNuJCKlD1LSSVdQWEcGKhQ=="};
  c.sshStartupScript = "source ~/.profile\nconda activate dev";
  return c;
}

std::string Encode(const Config& c) { return common::DumpPretty(Json(c)); }
Config Decode(std::string_view text) { return common::ParseJson(text).get<Config>(); }

TEST(ProjectConfigJson, EveryMemberMatchesPinnedFileAndRoundTrips) {
  const std::string pinned = ReadTestdata("project_full.json");
  // Stops here when the file is missing or empty, before Decode is handed an empty text.
  ASSERT_FALSE(pinned.empty());
  EXPECT_EQ(Encode(FullConfig()), pinned);
  EXPECT_EQ(Encode(Decode(pinned)), pinned);  // stored ciphertexts come back unchanged
}

TEST(ProjectConfigJson, EmptyRecordIsEmptyObject) {
  EXPECT_EQ(Encode(Config{}), "{}");
  // An optional that is set is written even when its content is empty, with just its
  // always-written members; an unset one leaves no key at all.
  Config present_but_empty;
  present_but_empty.runConfig = RunConfig{};
  present_but_empty.cloudPlatform = CloudPlatform{};
  EXPECT_EQ(common::DumpCompact(Json(present_but_empty)),
            R"({"runConfig":{"name":"","command":"","silentLaunch":false},)"
            R"("cloudPlatform":{"enabled":false}})");
}

TEST(ProjectConfigJson, UnknownKeysRoundTripAfterKnownOnes) {
  const std::string input = R"({"future": {"a": [1, 2]}, "sessionIds": {"z": "2", "a": "1"},
      "sshStartupScript": "s", "later": true, "toolId": "t"})";
  // The input mixes the order: toolId comes last but is written first, and z, a in sessionIds
  // become a, z. The unknown keys future and later keep their relative order and follow the known
  // ones.
  Config c = Decode(input);
  EXPECT_EQ(common::DumpCompact(Json(c)),
            R"({"toolId":"t","sessionIds":{"a":"1","z":"2"},"sshStartupScript":"s",)"
            R"("future":{"a":[1,2]},"later":true})");
  // A stale copy of a known key in extra never overrides the record.
  c.extra["runConfig"] = Json{{"command", "stale"}};
  // runConfig is unset in the record, so the writer has to skip the key in extra even though it
  // writes no value of its own for it.
  EXPECT_FALSE(Json(c).contains("runConfig"));
}

TEST(ProjectConfigJson, WrongTypesDoNotDecode) {
  const char* cases[] = {
      R"([])",
      R"("text")",
      R"({"toolId": 3})",
      R"({"sessionIds": ["a"]})",
      R"({"acpModes": {"codex": 1}})",
      R"({"runConfigs": {"name": "x"}})",
      R"({"runConfigs": [{"isDefault": "yes"}]})",
      R"({"cloudPlatform": {"enabled": 1}})",
      R"({"sshCreds": {"k": {"password": 5}}})",
  };
  for (const char* text : cases) {
    EXPECT_THROW(Decode(text), common::Error) << text;
  }
  // Null members are neither errors nor unknown keys to keep, so nothing of them is written back.
  EXPECT_EQ(Encode(Decode(R"({"toolId": null, "runConfig": null, "sessionIds": null})")), "{}");
}

TEST(ProjectConfigSessions, LookupAndLegacyFallback) {
  struct Case {
    const char* file;
    const char* tool;
    const char* want;
  };
  // An empty entry for "claude-code" counts as no answer and falls through to the legacy id, while
  // "codex" never sees that id.
  const Case cases[] = {
      {R"({"sessionId": "old"})", "claude-code", "old"},
      {R"({"sessionId": "old"})", "codex", ""},
      {R"({"sessionId": "old", "sessionIds": {"claude-code": ""}})", "claude-code", "old"},
      {R"({"sessionId": "old", "sessionIds": {"claude-code": "new"}})", "claude-code", "new"},
      {R"({"sessionIds": {"codex": "c"}})", "codex", "c"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Decode(tc.file).GetSessionID(tc.tool), tc.want) << tc.file << " " << tc.tool;
  }
}

TEST(ProjectConfigSessions, SetClearsLegacyAndKeepsEmptyEntry) {
  Config c = Decode(R"({"sessionId": "old"})");
  // Storing the empty id alone would not be enough: lookup would fall back to "old", as in the
  // table above. Clearing the legacy member is what makes the session really empty.
  c.SetSessionID("claude-code", "");
  EXPECT_EQ(c.GetSessionID("claude-code"), "");
  EXPECT_EQ(common::DumpCompact(Json(c)), R"({"sessionIds":{"claude-code":""}})");
  c.SetACPMode("codex", "auto");
  EXPECT_EQ(c.GetACPMode("codex"), "auto");
  EXPECT_EQ(c.GetACPMode("kilo"), "");
}

TEST(ProjectConfigSSH, CredentialKey) {
  EXPECT_EQ(SSHCredKey("root", "10.0.0.5"), "root@10.0.0.5:22");
  EXPECT_EQ(SSHCredKey("dev", "host.example", 2222), "dev@host.example:2222");
}

TEST(ProjectConfigSSH, PasswordsRoundTripWithFreshNonces) {
  Config c;
  // Each round overwrites the same entry. The empty password is a real value that must come back
  // as such, distinct from having no entry.
  for (const char* password : {"s3cret", "", "密码 with ünïcode"}) {
    c.SetSSHCred("a@h:22", password);
    EXPECT_EQ(c.GetSSHCred("a@h:22"), password);
  }
  c.SetSSHCred("a@h:22", "");
  // 28 bytes make ten base64 groups, the last one padded, and 10 * 4 = 40 characters.
  EXPECT_EQ(c.sshCreds.at("a@h:22").password.size(), 40u);  // base64 of 12 + 0 + 16 bytes

  c.SetSSHCred("a@h:22", "same");
  c.SetSSHCred("b@h:22", "same");
  // The key and password are equal, so only the nonce can make the two texts differ.
  EXPECT_NE(c.sshCreds.at("a@h:22").password, c.sshCreds.at("b@h:22").password);
  EXPECT_EQ(c.GetSSHCred("b@h:22"), "same");
  EXPECT_TRUE(c.HasSSHCred("b@h:22"));
  EXPECT_FALSE(c.HasSSHCred("c@h:22"));
}

TEST(ProjectConfigSSH, MissingAndTamperedCredentials) {
  Config c;
  // The inner handler checks the message and then rethrows, so that the outer macro still sees the
  // exception and checks its type.
  EXPECT_THROW(
      {
        try {
          (void)c.GetSSHCred("a@h:22");
        } catch (const NoSSHCredError& e) {
          EXPECT_STREQ(e.what(), "没有保存的 SSH 凭据");
          throw;
        }
      },
      NoSSHCredError);

  c.SetSSHCred("good@h:22", "pw");
  std::string flipped_tag = common::Base64Decode(c.sshCreds.at("good@h:22").password);
  // The tag lies at the end of the raw bytes, so this changes the tag and leaves the ciphertext
  // alone.
  flipped_tag.back() ^= 0x01;
  std::string flipped_body = common::Base64Decode(c.sshCreds.at("good@h:22").password);
  // Bytes 0 to 11 are the nonce, so index 12 is the first ciphertext byte. It exists because the
  // password "pw" is not empty.
  flipped_body[12] ^= 0x01;
  const std::string stored[] = {
      "not base64 !!",
      common::Base64Encode("short"),               // below the nonce size
      common::Base64Encode(std::string(20, 'x')),  // nonce but no whole tag
      common::Base64Encode(flipped_tag),
      common::Base64Encode(flipped_body),
      "NMZOjG8OpK9E6c/DIiBqu/gASIzRhEwmPNuJCKlD1LSSVdQWEcGKhQ==",  // another key's text
      "",
  };
  // Bad base64, a wrong length and a failed tag check all have to surface as the same exception
  // with the same message.
  for (const std::string& text : stored) {
    c.sshCreds["bad@h:22"] = {text};
    try {
      (void)c.GetSSHCred("bad@h:22");
      // Reached only when nothing was thrown; without it a text that decrypts would pass
      // unnoticed.
      ADD_FAILURE() << "decrypted: " << text;
    } catch (const SSHCredDecryptError& e) {
      EXPECT_EQ(e.what(), kDecryptMessage) << text;
    }
  }
}

TEST(ProjectConfigSSH, DeletingLastKeyDropsMember) {
  Config c;
  c.SetSSHCred("a@h:22", "x");
  c.SetSSHCred("b@h:22", "y");
  c.DeleteSSHCred("a@h:22");
  EXPECT_TRUE(Json(c).contains("sshCreds"));
  c.DeleteSSHCred("b@h:22");
  // Removing a key that was never stored is not an error.
  c.DeleteSSHCred("never@h:22");
  EXPECT_EQ(Encode(c), "{}");
}

TEST(ProjectConfigRun, EffectiveListAndDefault) {
  struct Case {
    const char* file;
    std::vector<std::string> names;  // effective list
    const char* default_name;        // "" for none
  };
  // A legacy entry without a command is dropped, but entries of runConfigs count even without one,
  // as {"name": "a"} shows. With both b and c marked default, the first marked one, b, wins.
  const Case cases[] = {
      {R"({})", {}, ""},
      {R"({"runConfig": {"name": "", "command": "go"}})", {"默认"}, "默认"},
      {R"({"runConfig": {"name": "legacy", "command": ""}})", {}, ""},
      {R"({"runConfig": {"name": "l", "command": "go"}, "runConfigs": [{"name": "a"}]})",
       {"a"},
       "a"},
      {R"({"runConfigs": [{"name": "a"}, {"name": "b", "isDefault": true},
                          {"name": "c", "isDefault": true}]})",
       {"a", "b", "c"},
       "b"},
      {R"({"runConfigs": [{"name": "a"}, {"name": "b"}]})", {"a", "b"}, "a"},
  };
  for (const Case& tc : cases) {
    const Config c = Decode(tc.file);
    std::vector<std::string> names;
    for (const RunConfig& r : c.GetRunConfigs()) names.push_back(r.name);
    EXPECT_EQ(names, tc.names) << tc.file;
    const std::optional<RunConfig> def = c.DefaultRunConfig();
    EXPECT_EQ(def ? def->name : "", tc.default_name) << tc.file;
  }
  // The file does not set isDefault, so the mark has to come from GetRunConfigs itself.
  EXPECT_TRUE(Decode(R"({"runConfig": {"command": "go"}})").GetRunConfigs()[0].isDefault);
}

}  // namespace
}  // namespace pendrel::project
