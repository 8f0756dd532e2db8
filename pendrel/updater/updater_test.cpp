#include "pendrel/updater/updater.h"

#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/paths.h"
#include "pendrel/platform/process.h"
#include "tests/support/replay_server.h"
#include "tests/support/test_support.h"
#include "tests/support/zip_writer.h"

namespace pendrel::updater {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::Reply;
using test::SeenRequest;
using test::WriteText;
using test::ZipEntry;

constexpr const char* kCurrent = "1.0.239-2609061740";

std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadText(e.path());
  }
  return out;
}

// A key pair of libsodium's, so the program's verification meets an independent signer.
struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  KeyPair() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  std::string PublicHex() const {
    return common::HexEncode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
  }
  std::string SignB64(const std::string& msg) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), sk);
    return common::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig)) + "\n";
  }
};

// A release server: the record, the package and its signature, each replaceable.
class UpdaterTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.Root() / "install";
    fs::create_directories(dir_);
    WriteText(dir_ / "pendrel", "old program");
    ::chmod((dir_ / "pendrel").c_str(), 0755);
    WriteText(dir_ / "README", "old readme");
    // A stand-in relay agent under a name of this test only, so no other agent is touched.
    agent_name_ = "pa-test-" + std::to_string(::getpid());
    fs::copy_file("/bin/sleep", home_.Root() / agent_name_);
    platform::SpawnOptions o;
    o.argv = {(home_.Root() / agent_name_).string(), "300"};
    agent_ = platform::Spawn(o);
    SetPackage({{"pendrel-1.0.240/pendrel", "new program", 0100755},
                {"pendrel-1.0.240/README", "new readme", 0100644}});
  }
  void TearDown() override {
    if (agent_.Valid()) agent_.Stop(std::chrono::milliseconds(200));
  }

  void SetPackage(const std::vector<ZipEntry>& entries) {
    const fs::path zip = home_.Root() / "release.zip";
    test::WriteZip(zip, entries);
    std::lock_guard lock(mu_);
    package_ = ReadText(zip);
    sig_ = keys_.SignB64(package_);
    digest_ = common::Sha256Hex(package_);
  }
  std::string Record() {
    std::lock_guard lock(mu_);
    if (!record_.empty()) return record_;
    return R"({"version":"1.0.240","url":"","notes":"fixes","platforms":{"linux_amd64":{"url":")" +
           server_.Base() + R"(/pkg/release.zip","sha256":")" + digest_ + R"("}}})";
  }
  std::string PackageURL() const { return server_.Base() + "/pkg/release.zip"; }

  Reply Serve(const SeenRequest& r) {
    if (r.target == "/files/pendrel/version.txt") return {200, "text/plain", Record()};
    std::unique_lock lock(mu_);
    if (r.target == "/pkg/release.zip") {
      gate_cv_.wait(lock, [&] { return !hold_; });
      return {package_status_, "application/zip", package_};
    }
    if (r.target == "/pkg/release.zip.sig" && !sig_.empty()) return {200, "text/plain", sig_};
    return {404, "text/plain", "not found"};
  }

  Updater Make() {
    return Updater({server_.Base(), keys_.PublicHex()},
                   {.executable = dir_ / "pendrel", .agent_names = {agent_name_},
                    .agent_grace = std::chrono::milliseconds(2000)});
  }

  test::PrivateHome home_;
  KeyPair keys_;
  fs::path dir_;
  std::string agent_name_;
  platform::Process agent_;
  std::mutex mu_;
  std::condition_variable gate_cv_;
  bool hold_ = false;           // guarded by mu_
  int package_status_ = 200;    // guarded by mu_
  std::string package_, sig_, digest_, record_;  // guarded by mu_
  test::ReplayServer server_{[this](const SeenRequest& r) { return Serve(r); }};
};

TEST_F(UpdaterTest, CheckReportsANewerReleaseWithItsEffectiveVersion) {
  struct Case {
    std::string record;
    std::string error;     // prefix; empty: no error
    std::string version;   // effective version; empty: not newer
  };
  const std::string pkg = R"("linux_amd64":{"url":"http://x/p.zip")";
  const std::vector<Case> cases = {
      {R"({"version":"1.0.240","platforms":{)" + pkg + "}}}", "", "1.0.240"},
      {R"({"version":"1.0.239","platforms":{)" + pkg + R"(,"version":"1.1"}}})", "", "1.1"},
      {R"({"version":"1.0.240","platforms":{)" + pkg + R"(,"version":""}}})", "", "1.0.240"},
      {R"({"version":"v1.0.239","platforms":{)" + pkg + "}}}", "", ""},
      {R"({"version":"1.0.240"})", "当前平台（linux/amd64）暂无更新包", ""},
      {R"({"version":"1.0.240","platforms":{"linux_amd64":{"url":""}}})", "当前平台（linux/amd64）暂无更新包", ""},
      {R"({"version":"1.0.240","platforms":{"windows_amd64":{"url":"w"}}})", "当前平台（linux/amd64）暂无更新包", ""},
      {"<html>Bad Gateway</html>", "版本格式错误: ", ""},
  };
  Updater u = Make();
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu_);
      record_ = c.record;
    }
    std::optional<VersionInfo> got;
    const std::string err = test::ErrorOf([&] { got = u.CheckUpdate(kCurrent); });
    if (!c.error.empty()) {
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.record << " -> " << err;
      continue;
    }
    EXPECT_EQ(err, "") << c.record;
    EXPECT_EQ(got ? got->version : "", c.version) << c.record;
  }
  EXPECT_EQ(test::ErrorOf([] { Updater({}, {}).CheckUpdate(kCurrent); }), "未配置更新源");
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
  EXPECT_EQ(test::ErrorOf([&] { Updater({closed, "00"}).CheckUpdate(kCurrent); }).rfind("网络请求失败: ", 0), 0u);
  EXPECT_EQ(test::ErrorOf([] { Updater({"http://example.com", "00"}).CheckUpdate(kCurrent); }).rfind("网络请求失败: ", 0), 0u);
}

TEST_F(UpdaterTest, ApplyInstallsAVerifiedPackageAfterStoppingTheAgent) {
  Updater u = Make();
  ASSERT_TRUE(u.CheckUpdate(kCurrent).has_value());
  std::vector<int> progress;
  const fs::path next = u.DownloadAndApply(PackageURL(), [&](int p) { progress.push_back(p); });
  EXPECT_EQ(next, dir_ / "pendrel");
  EXPECT_EQ(ReadText(dir_ / "pendrel"), "new program");
  EXPECT_EQ(ReadText(dir_ / "pendrel.old"), "old program");
  EXPECT_EQ(ReadText(dir_ / "README"), "new readme");
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(progress[progress.size() - 2], 88);
  EXPECT_EQ(progress[progress.size() - 3], 85);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_TRUE(test::Eventually([&] { return agent_.TryWait().has_value(); }));
  for (const auto& e : fs::directory_iterator(common::PrivateTempDir())) {
    EXPECT_EQ(e.path().filename().string().rfind("pendrel-update-", 0), std::string::npos) << e.path();
  }
  u.CleanupOldFiles();
  EXPECT_FALSE(fs::exists(dir_ / "pendrel.old"));
}

TEST_F(UpdaterTest, BadInputLeavesTheFolderAndTheAgentAlone) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string error;  // prefix
  };
  const std::string top = "pendrel-1.0.240/";
  auto with_entry = [&](ZipEntry bad) {
    return [=, this] { SetPackage({{top + "pendrel", "new", 0100755}, bad}); };
  };
  const std::vector<Case> cases = {
      {"digest", [&] { std::lock_guard l(mu_); digest_ = std::string(64, 'a'); }, "更新包校验失败"},
      {"bad signature", [&] { std::lock_guard l(mu_); sig_ = keys_.SignB64("other bytes"); }, "更新包签名无效"},
      {"missing signature", [&] { std::lock_guard l(mu_); sig_.clear(); }, "下载签名失败: HTTP 404"},
      {"dot-dot", with_entry({top + "../../evil", "x", 0100644}), "更新包含不安全的条目"},
      {"absolute", with_entry({"/tmp/evil", "x", 0100644}), "更新包含不安全的条目"},
      {"sibling", with_entry({top + "../install2/evil", "x", 0100644}), "更新包含不安全的条目"},
      {"symlink", with_entry({top + "lnk", "/etc/passwd", 0120777}), "更新包含不安全的条目"},
      {"setuid", with_entry({top + "suid", "x", 0104755}), "更新包含不安全的条目"},
      {"404", [&] { std::lock_guard l(mu_); package_status_ = 404; }, "下载失败: HTTP 404"},
      {"record not JSON", [&] { std::lock_guard l(mu_); record_ = "<html>"; }, "更新包缺少校验值"},
      {"read-only folder", [&] { ::chmod(dir_.c_str(), 0555); }, "程序目录不可写: "},
  };
  const auto before = Snapshot(dir_);
  for (const auto& c : cases) {
    SetPackage({{top + "pendrel", "new program", 0100755}});
    {
      std::lock_guard l(mu_);
      record_.clear();
      package_status_ = 200;
    }
    ::chmod(dir_.c_str(), 0755);
    c.arrange();
    Updater u = Make();
    (void)test::ErrorOf([&] { (void)u.CheckUpdate(kCurrent); });
    const std::string err = test::ErrorOf([&] { u.DownloadAndApply(PackageURL(), [](int) {}); });
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.what << ": " << err;
    ::chmod(dir_.c_str(), 0755);
    EXPECT_EQ(Snapshot(dir_), before) << c.what;
    EXPECT_FALSE(agent_.TryWait().has_value()) << c.what;
  }
  // A plain-HTTP package from another host is refused before any request.
  Updater u = Make();
  EXPECT_EQ(test::ErrorOf([&] { u.DownloadAndApply("http://example.com/p.zip", [](int) {}); })
                .rfind("更新地址必须使用 HTTPS", 0),
            0u);
}

TEST_F(UpdaterTest, ASecondApplyWhileOneRunsIsRefused) {
  Updater u = Make();
  ASSERT_TRUE(u.CheckUpdate(kCurrent).has_value());
  {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  std::string first_error = "unset";
  std::thread first([&] { first_error = test::ErrorOf([&] { u.DownloadAndApply(PackageURL(), [](int) {}); }); });
  ASSERT_TRUE(test::Eventually([&] {
    for (const auto& r : server_.Seen()) {
      if (r.target == "/pkg/release.zip") return true;
    }
    return false;
  }));
  EXPECT_EQ(test::ErrorOf([&] { u.DownloadAndApply(PackageURL(), [](int) {}); }), "更新正在进行中");
  {
    std::lock_guard l(mu_);
    hold_ = false;
  }
  gate_cv_.notify_all();
  first.join();
  EXPECT_EQ(first_error, "");
  EXPECT_EQ(ReadText(dir_ / "pendrel"), "new program");
}

}  // namespace
}  // namespace pendrel::updater
