// Self-update in the real window: the program runs from an install folder of its own,
// beside a sleeping stand-in relay agent, against a local release server holding a
// package signed with the test's key. A package whose digest is wrong fails in the
// dialog and changes nothing; after a new check in About the good one is installed: the
// file is replaced, the agent stopped, the program shuts down in order and the new one
// starts from the folder and removes the old file.
#include <sodium.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "tests/e2e/window_fixture.h"
#include "tests/support/replay_server.h"
#include "tests/support/zip_writer.h"
#include "test_paths.h"

namespace pendrel::e2e {
namespace {

constexpr auto kUpdateTimeout = 60s;  // a sanitizer build hashes and copies a large program

std::string FileDigest(const fs::path& p) { return common::Sha256Hex(ReadText(p)); }

class WindowUpdateE2eTest : public WindowE2eTest {
 protected:
  void PrepareData() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk_, sk_);
    install_ = temp_.Path() / "install";
    fs::create_directories(install_);
    fs::copy_file(PENDREL_BIN, install_ / "pendrel");
    old_digest_ = FileDigest(install_ / "pendrel");
    // The new release: the same program with a few bytes appended, so it differs. The
    // program is large: it is handled as files, and compared by digest.
    const fs::path next = temp_.Path() / "next-pendrel";
    fs::copy_file(PENDREL_BIN, next);
    std::ofstream(next, std::ios::app | std::ios::binary) << "pendrel-e2e-update";
    new_digest_ = FileDigest(next);
    const fs::path zip = temp_.Path() / "release.zip";
    test::ZipEntry program{"pendrel-1.0.240/pendrel", "", 0100755, true, next};
    test::WriteZip(zip, {{"pendrel-1.0.240/", "", 040755}, program});
    fs::remove(next);
    package_ = ReadText(zip);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(package_.data()),
                         package_.size(), sk_);
    sig_ = common::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
    digest_ = std::string(64, '0');  // wrong until the test puts the real one

    agent_name_ = "pendrel-agent-e2e-" + std::to_string(::getpid());
    fs::copy_file("/bin/sleep", temp_.Path() / agent_name_);
    platform::SpawnOptions o;
    o.argv = {(temp_.Path() / agent_name_).string(), "600"};
    agent_ = platform::Spawn(o);

    fs::create_directories(DataDir());
    std::ofstream(DataDir() / "settings.json") << common::DumpPretty(Json{{"bridgePort", FreeLoopbackPort()}});
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      hold_sig_ = false;
    }
    cv_.notify_all();
    WindowE2eTest::TearDown();
    if (agent_.Valid()) agent_.Stop(kStopGrace);
  }
  std::string Binary() const override { return (install_ / "pendrel").string(); }
  std::vector<std::string> ExtraEnv() const override {
    return {"PENDREL_UPDATE_URL=" + server_.Base(),
            "PENDREL_UPDATE_KEY=" +
                common::HexEncode(std::string_view(reinterpret_cast<const char*>(pk_), sizeof pk_)),
            "PENDREL_UPDATE_AGENT_NAMES=" + agent_name_};
  }

  test::Reply Serve(const test::SeenRequest& r) {
    std::unique_lock lock(mu_);
    if (r.target == "/files/pendrel/version.txt") {
      return {200, "text/plain",
              R"({"version":"1.0.240","url":"","notes":"修复了若干问题。\n更快的启动。","platforms":{"linux_amd64":{"url":")" +
                  server_.Base() + R"(/pkg/pendrel-1.0.240.zip","sha256":")" + digest_ + R"("}}})"};
    }
    if (r.target == "/pkg/pendrel-1.0.240.zip") return {200, "application/zip", package_};
    if (r.target == "/pkg/pendrel-1.0.240.zip.sig") {
      // Held until the page's progress has been looked at.
      cv_.wait(lock, [&] { return !hold_sig_; });
      return {200, "text/plain", sig_};
    }
    return {404, "text/plain", "not found"};
  }


  // Processes of the program file in the install folder.
  std::vector<pid_t> InstalledRunning() const {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string n = e.path().filename().string();
      if (n.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
      if (!ec && exe == install_ / "pendrel") found.push_back(static_cast<pid_t>(std::stol(n)));
    }
    return found;
  }

  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
  fs::path install_;
  std::string old_digest_, new_digest_, agent_name_;
  platform::Process agent_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string package_, sig_, digest_;  // guarded by mu_
  bool hold_sig_ = false;               // guarded by mu_
  test::ReplayServer server_{[this](const test::SeenRequest& r) { return Serve(r); }};
};

TEST_F(WindowUpdateE2eTest, NoticeInstallProgressThenTheNewProgramRuns) {
  // The start-up check's notice, 5 s after start.
  ASSERT_TRUE(WaitForScript("const v = document.querySelector('#update-version');"
                            "return v ? v.textContent : ''",
                            "1.0.240", kWindowTimeout + 10s))
      << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("update-notice.png"));

  // The record's digest is wrong: the package is refused, nothing is touched.
  ASSERT_NO_FATAL_FAILURE(ClickCss(".update-install"));
  ASSERT_TRUE(WaitForScript("const e = document.querySelector('.update-dialog .error-text');"
                            "return e ? e.textContent : ''",
                            "更新包校验失败: SHA-256 不一致", kUpdateTimeout))
      << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("update-error.png"));
  EXPECT_EQ(FileDigest(install_ / "pendrel"), old_digest_);
  EXPECT_FALSE(agent_.TryWait().has_value());

  // The server is mended; a check in About offers the release again.
  {
    std::lock_guard lock(mu_);
    digest_ = common::Sha256Hex(package_);
    hold_sig_ = true;
  }
  ASSERT_NO_FATAL_FAILURE(ClickCss(".update-dialog .actions button"));  // 关闭
  ASSERT_NO_FATAL_FAILURE(ClickCss("button[aria-label='设置']"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".settings-nav button[data-page='about']"));
  ASSERT_NO_FATAL_FAILURE(ClickCss("#check-update"));
  ASSERT_TRUE(WaitForScript("const e = document.querySelector('#update-check-result');"
                            "return e ? e.textContent : ''",
                            "发现新版本 1.0.240", kStepTimeout))
      << PageText();
  ASSERT_NO_FATAL_FAILURE(ClickCss(".update-install"));
  ASSERT_TRUE(WaitForScript("const p = document.querySelector('#update-progress');"
                            "return p ? p.value : -1",
                            85, kUpdateTimeout))
      << PageText();
  EXPECT_EQ(Execute("return document.querySelector('#update-stage').textContent"), "正在下载更新… 85%");
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("update-progress.png"));
  {
    std::lock_guard lock(mu_);
    hold_sig_ = false;
  }
  cv_.notify_all();

  // The old program stops the agent, replaces its file, shuts down in order and starts
  // the new one from the folder, which removes the old file.
  ASSERT_TRUE(WaitUntil([&] { return agent_.TryWait().has_value(); }, kUpdateTimeout))
      << PageText() << "\n" << ReadText(DataDir() / "logs" / "app.log");
  std::string log;
  ASSERT_TRUE(WaitUntil(
      [&] {
        log = ReadText(RunLog());
        const auto exit = log.find("EXIT_NORMAL");
        return exit != std::string::npos && log.find("START", exit) != std::string::npos;
      },
      kUpdateTimeout))
      << log << "\n" << ReadText(DataDir() / "logs" / "app.log");
  EXPECT_EQ(log.find("EXIT_PANIC"), std::string::npos) << log;
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(install_ / "pendrel.old"); }, kUpdateTimeout));
  EXPECT_EQ(FileDigest(install_ / "pendrel"), new_digest_);
  EXPECT_FALSE(fs::exists(install_ / "pendrel.new"));
  struct stat st {};
  ASSERT_EQ(::stat((install_ / "pendrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::vector<pid_t> running;
  ASSERT_TRUE(WaitUntil([&] { return (running = InstalledRunning()).size() == 1; }, kUpdateTimeout));

  // The new program shuts down as any other.
  ::kill(running.front(), SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return InstalledRunning().empty(); }, kProgramEndTimeout));
}

}  // namespace
}  // namespace pendrel::e2e
