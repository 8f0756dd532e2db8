#include "pendrel-agent/crypto/keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/error.h"
#include "tests/support/test_support.h"

namespace pagent::crypto {
namespace {

namespace fs = std::filesystem;

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pagent-key-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "agent_e2e_key.bin";
  }
  void TearDown() override {
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec_);
    fs::remove_all(dir_);
  }
  fs::path dir_, path_;
  std::error_code ec_;
};

TEST_F(KeyFileTest, NewKeyIsWrittenPrivateAndLoadedBack) {
  LoadedKey first = LoadOrGenerateStaticKey(path_);
  EXPECT_TRUE(first.generated);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(pendrel::test::ReadText(path_), std::string(View(first.key->Private)));

  LoadedKey again = LoadOrGenerateStaticKey(path_);
  EXPECT_FALSE(again.generated);
  EXPECT_EQ(again.key->Public, first.key->Public);
  EXPECT_EQ(again.key->Public, X25519Base(again.key->Private));
}

TEST_F(KeyFileTest, WrongLengthIsSetAsideNotOverwritten) {
  for (std::size_t len : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string old(len, 'k');
    pendrel::test::WriteText(path_, old);
    LoadedKey k = LoadOrGenerateStaticKey(path_);
    EXPECT_TRUE(k.generated) << len;
    ASSERT_FALSE(k.set_aside.empty()) << len;
    EXPECT_EQ(pendrel::test::ReadText(k.set_aside), old) << len;
    EXPECT_EQ(fs::file_size(path_), kKeyBytes) << len;
  }
}

TEST_F(KeyFileTest, UnreadableExistingKeyStopsInsteadOfReplacing) {
  if (::geteuid() == 0) {
    // root reads any mode; a folder in the path makes the read fail instead.
    fs::create_directories(path_);
    EXPECT_THROW(LoadOrGenerateStaticKey(path_), common::Error);
    EXPECT_TRUE(fs::is_directory(path_));
    return;
  }
  pendrel::test::WriteText(path_, std::string(32, 'k'));
  fs::permissions(path_, fs::perms::none);
  EXPECT_THROW(LoadOrGenerateStaticKey(path_), common::Error);
}

TEST(Fingerprint, FormAndEmpty) {
  EXPECT_EQ(Fingerprint(""), "");
  const std::string pub(32, '\x01');
  std::string hex = common::Sha256Hex(pub);
  std::string want = "pndr-" + hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) +
                     "-" + hex.substr(12, 4);
  EXPECT_EQ(Fingerprint(pub), want);
  EXPECT_EQ(Fingerprint(pub).size(), 24u);
}

TEST(Wipe, ClearsText) {
  std::string secret = "secret";
  Wipe(secret);
  EXPECT_TRUE(secret.empty());
  Key32 k;
  k.fill(7);
  Wipe(k);
  EXPECT_EQ(k, Key32{});
}

}  // namespace
}  // namespace pagent::crypto
