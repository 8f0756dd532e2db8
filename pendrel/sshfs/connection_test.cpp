/*
 * Runs the connection against a live sshd and compares command output, files on disk and error
 * texts. A fixture test gets a private home with a remote folder inside it, then calls
 * StartServer, which resets the client's .ssh, and then Connect, which needs the running server's
 * URL. The remote side is the same machine, so tests prepare and inspect files directly while the
 * connection reaches them over SSH. Expected failures are caught as text, empty when nothing was
 * thrown.
 */
#include "pendrel/sshfs/connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "pendrel/sshfs/internal/pty_ready.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_support.h"

namespace pendrel::sshfs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads s until its text holds want (or the stream ends); what was read.
std::string ReadUntilContains(RemoteOutput& out, std::string_view want,
                              std::chrono::milliseconds limit = 30s) {
  // The deadline is taken once, so limit bounds the whole call and not each read. Searching all
  // text gathered so far finds a want split over two reads. A read that yields nothing ends the
  // loop without an error, so the caller has to judge partial text.
  std::string text;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find(want) == std::string::npos) {
    const auto n = out.ReadUntil(buf, sizeof buf, deadline);
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  return text;
}

// Asks for a NUL byte, which the output of these tests does not hold, so reading goes on to the
// end of the stream or the default 30 s. A bare "\0" literal would become an empty view, which is
// found at once.
std::string ReadToEnd(RemoteOutput& out) { return ReadUntilContains(out, std::string(1, '\0')); }

// sshd_ is declared after home_ and so destroyed before it: the server object goes while the tree
// that holds its folder still exists.
class SshfsConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::SshdUsable()) GTEST_SKIP() << "needs root and sshd";
    home_ = std::make_unique<test::PrivateHome>();
    work_ = home_->Root() / "remote";
    fs::create_directories(work_);
  }

  // A server with options, trusted by the client home, with a plain client key unless
  // key_passphrase says otherwise (nullptr: no key at all).
  void StartServer(test::SshdOptions options = {}, const char* key_passphrase = "") {
    // .ssh is wiped so that no key or known_hosts entry of an earlier case can let a login
    // through. TrustIn and AddClientKey write there and must follow the wipe.
    sshd_.reset();
    fs::remove_all(home_->Home() / ".ssh");
    sshd_ = std::make_unique<test::SshdFixture>(home_->Root() / ("sshd" + std::to_string(++servers_)),
                                                std::move(options));
    sshd_->TrustIn(home_->Home());
    if (key_passphrase != nullptr) sshd_->AddClientKey(home_->Home() / ".ssh" / "id_ed25519", key_passphrase);
  }

  std::shared_ptr<Connection> Connect(const std::string& user = "root", const std::string& password = "",
                                      ConnectLimits limits = {}) {
    auto c = Connection::NewConnection(ParseRemotePath(sshd_->Url(user, work_.string())), limits);
    c->SetPassword(password);
    return c;
  }

  std::unique_ptr<test::PrivateHome> home_;
  std::unique_ptr<test::SshdFixture> sshd_;
  fs::path work_;
  int servers_ = 0;
};

// Except in the plain key case the server accepts a single method, so a working command proves
// that this method got in. For the encrypted key the connection password doubles as the
// passphrase.
TEST_F(SshfsConnection, Logins) {
  const test::PasswordUser pw_user = test::EnsurePasswordUser();
  const struct {
    const char* name;
    test::SshdOptions options;
    const char* key_passphrase;
    std::string user, password;
  } cases[] = {
      {"key", {}, "", "root", ""},
      {"encrypted key", {.extra_config = {"AuthenticationMethods publickey"}}, "key-pass", "root", "key-pass"},
      {"password", {.extra_config = {"AuthenticationMethods password"}}, nullptr, pw_user.name, pw_user.password},
      {"keyboard-interactive",
       {.use_pam = true, .extra_config = {"AuthenticationMethods keyboard-interactive"}},
       nullptr, pw_user.name, pw_user.password},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(c.options, c.key_passphrase);
    auto conn = Connect(c.user, c.password);
    EXPECT_EQ(conn->ExecRemote("id -un"), c.user + "\n") << sshd_->Log();
  }
}

// Without a client key the attempts are predictable: the opening none request, then password. This
// server does not offer keyboard-interactive, so the text does not name it.
TEST_F(SshfsConnection, RefusedLogins) {
  const test::PasswordUser pw_user = test::EnsurePasswordUser();
  StartServer({.extra_config = {"AuthenticationMethods password"}}, nullptr);
  const std::string address = "127.0.0.1:" + std::to_string(sshd_->Port());
  const std::string known_hosts = (home_->Home() / ".ssh" / "known_hosts").string();
  EXPECT_EQ(test::ErrorOf([&] { (void)Connect(pw_user.name, "wrong")->ExecRemote("true"); }),
            "SSH 握手失败 (" + address +
                "): unable to authenticate, attempted methods [none password], no supported methods remain");

  // First a host with no record, then one recorded with another key. The missing client key does
  // not matter, since the host key is judged before any login attempt.
  fs::remove(known_hosts);
  const std::string unknown = test::ErrorOf([&] { (void)Connect()->ExecRemote("true"); });
  sshd_->TrustOtherKeyIn(home_->Home());
  const std::string changed = test::ErrorOf([&] { (void)Connect()->ExecRemote("true"); });
  for (const std::string& e : {unknown, changed}) {
    EXPECT_TRUE(e.starts_with("SSH 握手失败 (" + address + "): 主机密钥")) << e;
    EXPECT_NE(e.find("[" + address.substr(0, 9) + "]:" + std::to_string(sshd_->Port()) + " "), std::string::npos) << e;
    EXPECT_NE(e.find("ssh-ed25519 密钥 " + sshd_->HostKeyFingerprint()), std::string::npos) << e;
    EXPECT_NE(e.find(known_hosts), std::string::npos) << e;
  }
  EXPECT_NE(unknown.find("未知"), std::string::npos);
  EXPECT_NE(changed.find("已改变"), std::string::npos);
}

// 99999 exceeds 65535, 22x has trailing text and 0 is no port to connect to. For 22x the address
// shows the number 22 while the message quotes the port as written. The last port is valid but has
// no listener; just the prefix is compared, as the reason is the system's own text.
TEST_F(SshfsConnection, AddressesRefusedBeforeConnecting) {
  const int closed_port = test::FreeLoopbackPort();
  const struct {
    std::string url;
    std::string want_prefix;
  } cases[] = {
      {"ssh://root@127.0.0.1:99999/x", "SSH 连接失败 (127.0.0.1:99999): 端口无效: \"99999\""},
      {"ssh://root@127.0.0.1:22x/x", "SSH 连接失败 (127.0.0.1:22): 端口无效: \"22x\""},
      {"ssh://root@127.0.0.1:0/x", "SSH 连接失败 (127.0.0.1:0): 端口无效: \"0\""},
      {"ssh://root@127.0.0.1:" + std::to_string(closed_port) + "/x",
       "SSH 连接失败 (127.0.0.1:" + std::to_string(closed_port) + "): "},
  };
  for (const auto& c : cases) {
    const std::string e = test::ErrorOf([&] { (void)Connection::NewConnection(ParseRemotePath(c.url))->DetectOS(); });
    EXPECT_TRUE(e.starts_with(c.want_prefix)) << e;
  }
}

// The silent listener lets TCP connect and then says nothing, so the wait falls into the
// handshake, which the connect limit has to cover as well.
TEST_F(SshfsConnection, SilentHostCostsTheLimitAndBlocksNoOther) {
  StartServer();
  test::SilentListener silent;
  ConnectLimits limits;
  // Long enough for a second connection to finish meanwhile on a busy machine.
  limits.connect = 6s;
  auto stuck = Connection::NewConnection(
      ParseRemotePath("ssh://root@127.0.0.1:" + std::to_string(silent.Port()) + "/"), limits);
  const auto started = std::chrono::steady_clock::now();
  // std::launch::async forces a separate thread; a deferred call would start only at get(), and
  // wait_for would report deferred instead of timeout.
  auto failed = std::async(std::launch::async, [&] { return test::ErrorOf([&] { (void)stuck->DetectOS(); }); });
  // Another host answers while the silent one is still waited for (as the test account,
  // whose shell starts at once: root's may load a tool chain first).
  EXPECT_EQ(Connect(test::EnsurePasswordUser().name)->ExecRemote("echo ok"), "ok\n");
  EXPECT_EQ(failed.wait_for(0s), std::future_status::timeout);
  const std::string e = failed.get();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(e.starts_with("SSH 握手失败 (127.0.0.1:" + std::to_string(silent.Port()) + "): ")) << e;
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 10s);
}

// Login succeeds but sleep never sends an SFTP answer, so sftp_start has to end the wait; the 1s
// in the text is that limit.
TEST_F(SshfsConnection, SftpSubsystemThatNeverAnswers) {
  StartServer({.sftp_subsystem = "/bin/sleep 600"});
  ConnectLimits limits;
  limits.sftp_start = 1s;
  const std::string e = test::ErrorOf([&] { (void)Connect("root", "", limits)->SFTPStat("/"); });
  EXPECT_TRUE(e.starts_with("SFTP 子系统握手超时（1s）：对端可能未开启 sftp-server")) << e;
}

TEST_F(SshfsConnection, CommandsAndPaths) {
  StartServer();
  auto conn = Connect();
  EXPECT_EQ(conn->DetectOS(), RemoteOS::kLinux);
  // The two outputs are merged with no promised order, so each line is looked for separately.
  const std::string both = conn->ExecRemote("echo out; echo err >&2");
  EXPECT_NE(both.find("out\n"), std::string::npos);
  EXPECT_NE(both.find("err\n"), std::string::npos);
  try {
    (void)conn->ExecRemote("echo partial; exit 3");
    ADD_FAILURE() << "no error";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "Process exited with status 3");
    EXPECT_EQ(e.Output(), "partial\n");
    EXPECT_EQ(e.ExitStatus(), 3);
  }
  EXPECT_EQ(conn->ResolveRemotePath("~"), "/root");
  EXPECT_EQ(conn->ResolveRemotePath("/~/src/"), "/root/src");
  conn->Close();
  conn->Close();
  // After Close an absolute path still resolves, since it needs no remote answer, while ~ needs an
  // open connection even though it was resolved before.
  EXPECT_EQ(conn->ResolveRemotePath("/srv"), "/srv");
  EXPECT_EQ(conn->DetectOS(), RemoteOS::kLinux);  // kept after close
  EXPECT_EQ(test::ErrorOf([&] { (void)conn->ExecRemote("true"); }), "SSH 连接已关闭");
  EXPECT_EQ(test::ErrorOf([&] { (void)conn->ResolveRemotePath("~"); }), "SSH 连接已关闭");
  EXPECT_TRUE(IsStaleConnectionError(test::ErrorOf([&] { (void)conn->SFTPStat("/"); })));
}

TEST_F(SshfsConnection, Streams) {
  StartServer();
  auto conn = Connect();
  // The product's 2 s are too short for a sanitizer build on a loaded machine.
  EXPECT_TRUE(conn->SupportsExecStdin(20s));
  // cat ends at end of input, so the Close below is what lets the command finish; without it both
  // reads would run into their limit.
  ExecStreams s = conn->ExecRemoteStream("cat; echo done >&2");
  s.in->Write("hello\n");
  s.in->Close();
  EXPECT_EQ(ReadToEnd(*s.out), "hello\n");
  EXPECT_EQ(ReadToEnd(*s.err), "done\n");
  EXPECT_THROW(s.in->Resize(80, 24), common::Error);
}

TEST_F(SshfsConnection, PseudoTerminal) {
  StartServer();
  ConnectLimits limits;
  limits.pty_ready = 30s;  // a login shell under a sanitizer build on a loaded machine
  auto conn = Connect("root", "", limits);
  conn->TerminatePTYProcess();  // nothing recorded yet
  // The script blocks in read, so the second stty size runs after Resize and the long line were
  // sent. stty prints rows before columns: 200 40 is the starting 40 columns by 200 rows, and
  // Resize(120, 30) shows up as 30 120. The final exec leaves a process for TerminatePTYProcess to
  // end.
  ExecStreams s = conn->ExecRemotePTYStream(
      "sh -c 'echo token=${#PENDREL_ACP_SESSION_TOKEN}; stty size; read x; stty size; echo got:${#x}; exec sleep 600'");
  EXPECT_NE(ReadUntilContains(*s.out, "200 40\n").find("token=32\n200 40\n"), std::string::npos);
  s.in->Resize(120, 30);
  // A line longer than a terminal's line buffer arrives whole.
  s.in->Write(std::string(10000, 'g') + "\n");
  EXPECT_NE(ReadUntilContains(*s.out, "got:10000\n").find("30 120\ngot:10000\n"), std::string::npos);
  conn->TerminatePTYProcess();
  conn->TerminatePTYProcess();
  ReadToEnd(*s.out);  // the end of output comes once the process is gone
  s.out->Close();
}

// The scanner keeps unfinished text between chunks: in the first case 4 and 21 join to 421, the
// banner and the carriage return are dropped, and what follows the line comes back as rest. The
// marker broken by two quotes, as a shell command may spell it, must not count, or an echo of that
// command would pass for readiness. Zero and letters are errors.
TEST(SshfsPtyReady, Scanner) {
  const struct {
    std::vector<std::string> chunks;
    int want_pid;
    const char* want_rest;
    const char* want_error;
  } cases[] = {
      {{"Welcome\nto the host\n$ __PENDREL_ACP_PTY_READY__:4", "21\r\nfirst output"}, 421, "first output", ""},
      {{"__PENDREL_ACP_PTY_READY__: 7 \n"}, 7, "", ""},
      {{"__PEN''DREL_ACP_PTY_READY__:9\n", "no marker yet"}, 0, "", ""},
      {{"__PENDREL_ACP_PTY_READY__:0\n"}, 0, "", "无效的远端 PTY PID: \"0\""},
      {{"__PENDREL_ACP_PTY_READY__:abc\n"}, 0, "", "无效的远端 PTY PID: \"abc\""},
  };
  for (const auto& c : cases) {
    internal::PtyReadyScanner scanner;
    std::optional<internal::PtyReadyScanner::Ready> ready;
    const std::string error = test::ErrorOf([&] {
      for (const std::string& chunk : c.chunks) {
        if (!ready) ready = scanner.Feed(chunk);
      }
    });
    EXPECT_EQ(error, c.want_error);
    EXPECT_EQ(ready ? ready->pid : 0, c.want_pid);
    if (ready) {
      EXPECT_EQ(ready->rest, c.want_rest);
    }
  }
}

TEST_F(SshfsConnection, SftpOperations) {
  StartServer();
  auto conn = Connect();
  const std::string dir = (work_ / "a" / "b").string();
  // The folders a and b do not exist yet, so the write has to create the missing parents.
  conn->SFTPWriteFile(dir + "/f.txt", "one", 0);
  EXPECT_EQ(conn->SFTPReadFile(dir + "/f.txt"), "one");
  ::chmod((work_ / "a/b/f.txt").c_str(), 0640);
  // The write swaps in a new file, so the 0640 set by hand has to be carried over.
  conn->SFTPWriteFile(dir + "/f.txt", "two!", 0);
  const SFTPFileInfo info = conn->SFTPStat(dir + "/f.txt");
  EXPECT_EQ(info.Name(), "f.txt");
  EXPECT_EQ(info.Size(), 4);
  EXPECT_FALSE(info.IsDir());
  EXPECT_EQ(info.Mode() & 07777, 0640u);  // an existing file keeps its mode
  conn->SFTPWriteFile(dir + "/key", "secret", 0600);
  EXPECT_EQ(conn->SFTPStat(dir + "/key").Mode() & 07777, 0600u);
  conn->SFTPMkdirAll(dir + "/sub/deeper");
  conn->SFTPRename(dir + "/key", dir + "/key2");
  std::vector<std::string> names;
  for (const SFTPFileInfo& e : conn->SFTPReadDir(dir)) names.push_back(e.Name() + (e.IsDir() ? "/" : ""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f.txt", "key2", "sub/"}));  // no temporary left
  conn->SFTPRemove(dir + "/key2");
  // SFTPRemove takes an empty folder as well as a file.
  conn->SFTPRemove(dir + "/sub/deeper");
  EXPECT_FALSE(fs::exists(work_ / "a/b/key2"));
  EXPECT_NE(test::ErrorOf([&] { (void)conn->SFTPStat(dir + "/key2"); }).find("file does not exist"),
            std::string::npos);
  // A link to a folder elsewhere goes, the folder stays.
  fs::create_directories(work_ / "outside");
  test::WriteText(work_ / "outside" / "keep", "k");
  fs::create_directory_symlink(work_ / "outside", work_ / "a" / "link");
  conn->SFTPRemoveAll((work_ / "a").string());
  EXPECT_FALSE(fs::exists(work_ / "a"));
  EXPECT_EQ(test::ReadText(work_ / "outside" / "keep"), "k");
}

TEST_F(SshfsConnection, FailedWriteLeavesTheOldFile) {
  // This server refuses write requests but still opens files, so the failure comes once the
  // temporary file exists. The single entry counted at the end shows that it was removed.
  StartServer({.sftp_subsystem = "internal-sftp -P write"});
  test::WriteText(work_ / "f.txt", "old content");
  auto conn = Connect();
  EXPECT_NE(test::ErrorOf([&] { conn->SFTPWriteFile((work_ / "f.txt").string(), "new", 0); }), "");
  EXPECT_EQ(test::ReadText(work_ / "f.txt"), "old content");
  EXPECT_EQ(std::distance(fs::directory_iterator(work_), fs::directory_iterator()), 1);
}

TEST_F(SshfsConnection, StaleLinkIsReportedAndANewConnectionWorks) {
  StartServer();
  auto conn = Connect();
  EXPECT_EQ(conn->SFTPReadDir("/").empty(), false);
  ASSERT_GT(sshd_->KillConnections(), 0);
  std::string e;
  // The loss may reach the client a little later, so the call is repeated until it fails. A silent
  // reconnect inside the connection would keep the error from showing and fail the test.
  ASSERT_TRUE(test::Eventually([&] {
    e = test::ErrorOf([&] { (void)conn->SFTPStat("/"); });
    return !e.empty();
  }));
  EXPECT_TRUE(IsStaleConnectionError(e)) << e;
  // What the pool does with a stale link: drop it and connect once more.
  EXPECT_EQ(Connect()->SFTPStat("/").IsDir(), true);
}

TEST_F(SshfsConnection, HostileTextStaysLiteral) {
  StartServer();
  auto conn = Connect();
  // A substitution run in a scanned folder would leave a file whose name starts with pwned. The
  // folder names themselves start with it's and $( and so do not trip the scan at the end.
  const std::string dir = (work_ / "it's a \"$(touch pwned)\" `touch pwned2` dir").string();
  (void)conn->ExecRemote("mkdir -p " + ShellQuoteSingle(dir));
  ASSERT_TRUE(fs::is_directory(dir));
  // $0 is the argument after the -c script, here a $(b). Comparing just the end tolerates text
  // printed earlier.
  const std::string out = conn->ExecRemote(BuildRemoteLaunchCommand(
      RemoteOS::kLinux, dir, {{"V", "$(touch pwned3)'"}}, "", "/bin/sh", {"-c", "pwd; echo \"$V\"; echo \"$0\"", "a $(b)"}));
  EXPECT_TRUE(out.ends_with(dir + "\n$(touch pwned3)'\na $(b)\n")) << out;
  conn->EnsureRemoteDir(RemoteOS::kLinux, dir + "/$(touch pwned4)");
  EXPECT_TRUE(fs::is_directory(dir + "/$(touch pwned4)"));
  for (const auto& e : fs::recursive_directory_iterator(home_->Root())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("pwned")) << e.path();
  }
}

TEST_F(SshfsConnection, LaunchEnvironmentTravelsInAFile) {
  const test::PasswordUser pw_user = test::EnsurePasswordUser();
  StartServer({.extra_config = {"AuthenticationMethods password"}}, nullptr);
  auto conn = Connect(pw_user.name, pw_user.password);
  // A file left by an earlier run would read as one not removed by this one.
  (void)test::ErrorOf([&] { conn->SFTPRemoveAll(conn->ResolveRemotePath("~/.pendrel_ssh")); });
  const std::string secret = "sk-secret'$(id)";
  const std::string command = conn->PrepareLaunchCommand(RemoteOS::kLinux, "/tmp", {{"API_KEY", secret}}, "",
                                                         "/bin/sh", {"-c", "echo \"key=$API_KEY\""});
  // Searches for the plain front part, which would be found however the rest of the value is
  // quoted.
  EXPECT_EQ(command.find("sk-secret"), std::string::npos) << command;
  const std::vector<SFTPFileInfo> waiting = conn->SFTPReadDir(conn->ResolveRemotePath("~/.pendrel_ssh"));
  // Preparing and running are separate steps, and the file waits on the server between them.
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].Mode() & 0777, 0600u);
  EXPECT_TRUE(conn->ExecRemote(command).ends_with("key=" + secret + "\n"));
  // The folder stays but the file is gone, so a prepared command serves for one run.
  EXPECT_TRUE(conn->SFTPReadDir(conn->ResolveRemotePath("~/.pendrel_ssh")).empty());
}

}  // namespace
}  // namespace pendrel::sshfs
