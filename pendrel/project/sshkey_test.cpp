/*
 * Checks the layout of the text a key is derived from, and that a password sealed with one key
 * opens with that key and throws with another.
 */
#include "pendrel/project/sshkey.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/error.h"
#include "pendrel/project/test_env.h"

namespace pendrel::project {
namespace {

namespace fs = std::filesystem;

using ProjectSSHKey = ProjectEnvTest;

TEST_F(ProjectSSHKey, KeyTextJoinsInputsAfterSalt) {
  const KeyInputs inputs{"mid", {"00:01", "aa:bb"}, "host", "/home/u"};
  const std::string text = KeyText(inputs);
  // Guards the substr(64) calls below, which throw on a text shorter than 64 characters.
  ASSERT_GT(text.size(), 65u);
  EXPECT_EQ(text.substr(64), "|mid|00:01|aa:bb|host|/home/u");
  EXPECT_EQ(text.substr(0, 64).find_first_not_of("0123456789abcdef"), std::string::npos);
  // An empty fingerprint list adds no separator of its own, so three bars remain.
  EXPECT_EQ(KeyText(KeyInputs{}).substr(64), "|||");  // salt, fingerprint, host, home
  EXPECT_NE(DeriveKey(inputs), DeriveKey(KeyInputs{"mid", {"00:01"}, "host", "/home/u"}));
}

TEST_F(ProjectSSHKey, SealedPasswordsOpenOnlyWithTheirKey) {
  const Key key = DeriveKey(KeyInputs{"a", {}, "h", "/h"});
  const Key other = DeriveKey(KeyInputs{"b", {}, "h", "/h"});
  const std::string sealed = SealPassword(key, "pw");
  EXPECT_EQ(OpenPassword(key, sealed), "pw");
  EXPECT_THROW((void)OpenPassword(other, sealed), common::Error);
  // Compares addresses, not contents: repeated calls must return the same object.
  EXPECT_EQ(&MachineKey(), &MachineKey());
}

}  // namespace
}  // namespace pendrel::project
