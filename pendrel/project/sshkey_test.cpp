#include "pendrel/project/sshkey.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/error.h"
#include "pendrel/project/test_env.h"

namespace pendrel::project {
namespace {

namespace fs = std::filesystem;

void Put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

using ProjectSSHKey = ProjectEnvTest;

// A fake /sys/class/net: only device-backed, non-loopback links with an address count.
TEST_F(ProjectSSHKey, OnlyPhysicalInterfacesCount) {
  const fs::path net = root_ / "net";
  struct Link {
    const char* name;
    const char* address;
    bool device;
    const char* type;
  };
  const Link links[] = {
      {"wlp2s0", "5C:F3:70:0A:0B:0C\n", true, "1"},
      {"enp3s0", "00:1b:21:aa:bb:cc\n", true, "1"},
      {"lo", "00:00:00:00:00:00\n", true, "772"},
      {"enp4s0", "\n", true, "1"},
      {"docker0", "02:42:ac:11:00:01\n", false, "1"},
      {"br-1a2b", "02:42:ac:11:00:02\n", false, "1"},
      {"veth9f3", "ae:11:22:33:44:55\n", false, "1"},
      {"wg0", "", false, "65534"},
      {"tun0", "", false, "65534"},
  };
  for (const Link& l : links) {
    Put(net / l.name / "address", l.address);
    Put(net / l.name / "type", std::string(l.type) + "\n");
    if (l.device) fs::create_directories(net / l.name / "device");
  }
  const std::vector<std::string> want = {"00:1b:21:aa:bb:cc", "5c:f3:70:0a:0b:0c"};
  EXPECT_EQ(PhysicalHardwareAddresses(net), want);
  EXPECT_TRUE(PhysicalHardwareAddresses(root_ / "missing").empty());
}

TEST_F(ProjectSSHKey, MachineIdFallsBackAndTrims) {
  Put(root_ / "empty-id", " \n");
  Put(root_ / "dbus-id", "  abc123\n");
  EXPECT_EQ(ReadMachineId({root_ / "missing", root_ / "dbus-id"}), "abc123");
  EXPECT_EQ(ReadMachineId({root_ / "empty-id", root_ / "dbus-id"}), "abc123");
  EXPECT_EQ(ReadMachineId({root_ / "missing"}), "");
}

TEST_F(ProjectSSHKey, KeyTextJoinsInputsAfterSalt) {
  const KeyInputs inputs{"mid", {"00:01", "aa:bb"}, "host", "/home/u"};
  const std::string text = KeyText(inputs);
  ASSERT_GT(text.size(), 65u);
  EXPECT_EQ(text.substr(64), "|mid|00:01|aa:bb|host|/home/u");
  EXPECT_EQ(text.substr(0, 64).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(KeyText(KeyInputs{}).substr(64), "|||");  // salt, fingerprint, host, home
  EXPECT_NE(DeriveKey(inputs), DeriveKey(KeyInputs{"mid", {"00:01"}, "host", "/home/u"}));
}

TEST_F(ProjectSSHKey, SealedPasswordsOpenOnlyWithTheirKey) {
  const Key key = DeriveKey(KeyInputs{"a", {}, "h", "/h"});
  const Key other = DeriveKey(KeyInputs{"b", {}, "h", "/h"});
  const std::string sealed = SealPassword(key, "pw");
  EXPECT_EQ(OpenPassword(key, sealed), "pw");
  EXPECT_THROW((void)OpenPassword(other, sealed), common::Error);
  EXPECT_EQ(&MachineKey(), &MachineKey());
}

}  // namespace
}  // namespace pendrel::project
