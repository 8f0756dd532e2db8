/*
 * Checks the identity queries in two ways. Hardware addresses and the machine id are read from
 * small files built under a private folder, so exact values can be expected. Host name, hardware,
 * account home and user ids come from the running system, so they are only checked for being
 * non-empty or for matching the system call's own answer.
 */
#include "pendrel/platform/identity.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pendrel::platform {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
 protected:
  test::PrivateHome home_;
  // Initialised from home_, so it must stay declared after it.
  const fs::path root_ = home_.Root();
};

// A fake /sys/class/net: only device-backed, non-loopback links with an address count.
TEST_F(IdentityTest, OnlyPhysicalInterfacesCount) {
  const fs::path net = root_ / "net";
  struct Link {
    const char* name;
    const char* address;
    bool device;
    const char* type;
  };
  // lo has a device folder here, so that test alone would let it through; enp4s0 has one too, but
  // its address is blank. docker0, br-1a2b and veth9f3 have good addresses and type 1, and drop
  // out only for want of a device folder.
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
    test::WriteText(net / l.name / "address", l.address);
    test::WriteText(net / l.name / "type", std::string(l.type) + "\n");
    if (l.device) fs::create_directories(net / l.name / "device");
  }
  // Lower case, without newlines, and in a fixed order: the address of enp3s0 comes first although
  // it is written second.
  const std::vector<std::string> want = {"00:1b:21:aa:bb:cc", "5c:f3:70:0a:0b:0c"};
  EXPECT_EQ(PhysicalHardwareAddresses(net), want);
  EXPECT_TRUE(PhysicalHardwareAddresses(root_ / "missing").empty());
}

TEST_F(IdentityTest, MachineIdFallsBackAndTrims) {
  test::WriteText(root_ / "empty-id", " \n");
  test::WriteText(root_ / "dbus-id", "  abc123\n");
  EXPECT_EQ(ReadMachineId({root_ / "missing", root_ / "dbus-id"}), "abc123");
  // A file holding only white space counts as no id, so the search goes on to the next path.
  EXPECT_EQ(ReadMachineId({root_ / "empty-id", root_ / "dbus-id"}), "abc123");
  EXPECT_EQ(ReadMachineId({root_ / "missing"}), "");
}

TEST_F(IdentityTest, HostNameAndHardwareAreTheSystemsOwn) {
  EXPECT_FALSE(HostName().empty());
  const std::optional<std::string> machine = MachineHardware();
  ASSERT_TRUE(machine.has_value());
  EXPECT_FALSE(machine->empty());
}

TEST_F(IdentityTest, AccountHomeComesFromTheUserDatabase) {
  EXPECT_FALSE(AccountHome(RealUid()).empty());
  EXPECT_EQ(RealUid(), ::getuid());
  EXPECT_EQ(EffectiveUid(), ::geteuid());
}

}  // namespace
}  // namespace pendrel::platform
