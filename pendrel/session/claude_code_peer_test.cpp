// The JSON-stream runner and the session repair against the real Claude Code CLI (the
// npm package pinned in tests/peers), which talks to the stand-in Messages API of
// tests/peers/claude_api_server.mjs on loopback, with its home and temporary folder in
// the test's own folder.

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/fd.h"
#include "common/json.h"
#include "pendrel/platform/process.h"
#include "pendrel/platform/tool_path.h"
#include "pendrel/session/claude_repair.h"
#include "pendrel/session/json_session.h"
#include "pendrel/session/manager.h"
#include "pendrel/settings/builtin.h"
#include "tests/support/model_server.h"
#include "tests/support/shared_executor.h"
#include "tests/support/test_support.h"
#include "test_paths.h"

namespace pendrel::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kClaude = std::string(PENDREL_PEERS_DIR) + "/node_modules/.bin/claude";
const std::string kTool = "\r\n\x1b[36m\xE2\x9A\x99 ";
const std::string kDone = "\r\n\x1b[32m\xE2\x9C\x93\x1b[0m \x1b[2m(Nms)\x1b[0m\r\n";
const std::string kFailed = "\r\n\x1b[31m\xE2\x9C\x97\x1b[0m \x1b[2m(Nms)\x1b[0m\r\n";
const std::string kHello = "Hello from the stand-in";
constexpr auto kAnswerLimit = 120s;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Durations differ from run to run.
std::string Timeless(const std::string& out) {
  return std::regex_replace(out, std::regex(R"(\(\d+ms\))"), "(Nms)");
}

// True when an object of that "type" is anywhere in v.
bool HasBlock(const common::Json& v, const std::string& type) {
  if (v.is_object()) {
    if (auto t = v.find("type"); t != v.end() && t->is_string() && *t == type) return true;
  }
  if (v.is_structured()) {
    for (const common::Json& item : v) {
      if (HasBlock(item, type)) return true;
    }
  }
  return false;
}

std::string Be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// An RGB PNG of noise, stored without compression so that its size follows from its
// dimensions: the CLI keeps a valid image of at most 2000x2000 as it was sent.
std::string NoisePng(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';
    for (std::uint32_t x = 0; x < width * 3; ++x) raw += static_cast<char>(rng() & 0xFF);
  }
  uLongf len = compressBound(raw.size());
  std::string z(len, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &len,
                      reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 0),
            Z_OK);
  z.resize(len);
  auto chunk = [](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return Be32(static_cast<std::uint32_t>(data.size())) + body +
           Be32(static_cast<std::uint32_t>(
               crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR", Be32(width) + Be32(height) + std::string("\x08\x02\x00\x00\x00", 5)) +
         chunk("IDAT", z) + chunk("IEND", "");
}

class ClaudeCodePeerTest : public ::testing::Test {
 protected:
  ClaudeCodePeerTest() {
    // Variables of the calling environment that would send the CLI elsewhere.
    for (const char* name :
         {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "ANTHROPIC_CUSTOM_HEADERS", "CLAUDE_CONFIG_DIR",
          "CLAUDECODE", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"}) {
      foreign_.Unset(name);
    }
  }
  void SetUp() override {
    ASSERT_FALSE(platform::FindExecutable(kClaude).empty())
        << kClaude << " is missing: scripts/deps.sh installs tests/peers";
    fs::create_directories(Work());
    mgr_.SetStateCallback([this](const std::string&, SessionState st, const std::string&) {
      std::lock_guard lock(mu_);
      if (st == SessionState::kIdle) ++idles_;
    });
    mgr_.SetSessionIDCallback([this](const std::string&, const std::string& id) {
      std::lock_guard lock(mu_);
      ids_.push_back(id);
    });
  }
  void TearDown() override { mgr_.StopAll(); }

  fs::path Work() const { return home_.Root() / "work"; }
  fs::path Home() const { return home_.Home(); }

  // What every run of the CLI gets on top of the test's environment.
  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = {
        {"HOME", Home().string()},
        {"TMPDIR", home_.Tmp().string()},
        {"ANTHROPIC_BASE_URL", api_.Base()},
        {"ANTHROPIC_API_KEY", "sk-ant-test-dummy"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"DISABLE_TELEMETRY", "1"},
        {"DISABLE_ERROR_REPORTING", "1"},
    };
    // As root the CLI refuses to skip its permission prompts unless it is told that it
    // runs in a sandbox: this test's folder is one.
    if (::geteuid() == 0) env["IS_SANDBOX"] = "1";
    return env;
  }

  platform::SpawnOptions CLI(const std::vector<std::string>& args) const {
    platform::SpawnOptions o;
    o.argv = {kClaude};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    std::vector<std::string> env = platform::ChildEnvironment();
    for (const auto& [name, value] : Env()) {
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
      env.push_back(name + "=" + value);
    }
    o.env = std::move(env);
    o.cwd = Work().string();
    o.capture_stdin = true;
    o.capture_stdout = true;
    o.stderr_null = true;
    return o;
  }

  // One run of the CLI with input on its standard input; returns its "result" record.
  common::Json RunCLI(const std::vector<std::string>& args, const std::string& input) {
    platform::Process p = platform::Spawn(CLI(args));
    std::jthread writer([fd = common::UniqueFd(p.TakeStdin()), input] {
      (void)platform::WritePipe(fd.Get(), input);
    });
    const std::string out = p.ReadAllStdout();
    writer.join();
    (void)p.Wait();
    common::Json result;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      common::Json line = common::Json::parse(out.substr(start, end - start), nullptr, false);
      if (line.is_object() && line.value("type", "") == "result") result = line;
    }
    EXPECT_TRUE(result.is_object()) << out;
    return result;
  }

  // The bodies of the streamed message requests the server got, oldest first.
  std::vector<common::Json> Conversations() const {
    std::vector<common::Json> out;
    for (const common::Json& r : api_.Requests()) {
      common::Json body = common::ParseJson(r.at("body").get<std::string>());
      if (body.value("stream", false)) out.push_back(std::move(body));
    }
    return out;
  }

  fs::path SessionFile(const std::string& id) const {
    for (const auto& e : fs::recursive_directory_iterator(Home() / ".claude" / "projects")) {
      if (e.path().filename() == id + ".jsonl") return e.path();
    }
    return {};
  }

  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  int Idles() {
    std::lock_guard lock(mu_);
    return idles_;
  }
  // Sends and waits for the idle report that ends the message; returns what it showed.
  std::string SendAndWait(const std::string& text) {
    const std::size_t from = Out().size();
    const int before = Idles();
    mgr_.SendJSONMessage("t1", text);
    EXPECT_TRUE(test::Eventually([&] { return Idles() > before; }, kAnswerLimit)) << text;
    return Timeless(Out().substr(from));
  }

  settings::CLITool Tool() const {
    for (const settings::CLITool& t : settings::BuiltinTools()) {
      if (t.ID == "claude-code") {
        settings::CLITool tool = t;
        tool.Command = kClaude;
        return tool;
      }
    }
    ADD_FAILURE() << "no built-in claude-code tool";
    return {};
  }

  test::ScopedEnv foreign_{};
  test::PrivateHome home_;
  test::ModelServer api_{"tests/peers/claude_api_server.mjs"};
  std::mutex mu_;
  std::string out_;               // guarded by mu_
  int idles_ = 0;                 // guarded by mu_
  std::vector<std::string> ids_;  // guarded by mu_
  Manager mgr_{test::SharedExecutor(), [this](const std::string&, const std::string& t) {
                 std::lock_guard lock(mu_);
                 out_ += t;
               }};
};

TEST_F(ClaudeCodePeerTest, RunnerShowsToolUseAndTextOnceResumesAndRetriesAfterALostId) {
  test::WriteText(Work() / "note.txt", "hello there\n");
  mgr_.StartJSON("t1", Work().string(), Tool(), Env());

  // The tool use from its streamed start, the answer's deltas once (not again from the
  // whole assistant record), the closing line.
  EXPECT_EQ(SendAndWait("please [read " + (Work() / "note.txt").string() + "]"),
            kTool + "Read\x1b[0m" + "Read done" + kDone);
  std::vector<common::Json> seen = Conversations();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].at("messages").dump().find("hello there"), std::string::npos);
  const std::string id = mgr_.GetJSONSessionID("t1");
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(SessionFile(id).empty());

  // The next message resumes the conversation: its request holds the tool use.
  api_.ClearRequests();
  EXPECT_EQ(SendAndWait("hello"), kHello + kDone);
  seen = Conversations();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(HasBlock(seen[0].at("messages"), "tool_use"));
  EXPECT_EQ(mgr_.GetJSONSessionID("t1"), id);

  // The CLI no longer knows the id: its error, the notice, the message once more in a
  // new conversation.
  fs::remove(SessionFile(id));
  {
    std::lock_guard lock(mu_);
    ids_.clear();
  }
  api_.ClearRequests();
  EXPECT_EQ(SendAndWait("hello again"),
            kFailed + "\r\n\x1b[33m[会话 ID 已失效，正在以新会话重试...]\x1b[0m\r\n" + kHello + kDone);
  const std::string fresh = mgr_.GetJSONSessionID("t1");
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, id);
  {
    std::lock_guard lock(mu_);
    EXPECT_NE(std::find(ids_.begin(), ids_.end(), ""), ids_.end());
    EXPECT_EQ(ids_.back(), fresh);
  }
  seen = Conversations();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(HasBlock(seen[0].at("messages"), "tool_use"));
}

TEST_F(ClaudeCodePeerTest, RunnerDrainsAToolThatWritesOnAfterItsResult) {
  const fs::path script = Work() / "claude-then-flood.sh";
  test::WriteText(script, "#!/bin/sh\n\"$REAL_CLI\" \"$@\"\nhead -c 1048576 /dev/zero | tr '\\0' x\necho\n");
  fs::permissions(script, fs::perms::owner_all);
  settings::CLITool tool = Tool();
  tool.Command = script.string();
  std::map<std::string, std::string> env = Env();
  env["REAL_CLI"] = kClaude;
  mgr_.StartJSON("t1", Work().string(), tool, env);
  EXPECT_EQ(SendAndWait("hi"), kHello + kDone);
}

TEST_F(ClaudeCodePeerTest, RepairsItsRealSessionFilesAndItResumesThem) {
  // Two images of 655932 base64 characters each; the CLI keeps each twice (the message
  // and its record of the request), 2.5 MB in all.
  const std::vector<std::string> images = {common::Base64Encode(NoisePng(512, 320, 1)),
                                           common::Base64Encode(NoisePng(512, 320, 2))};
  common::Json content = common::Json::array({{{"type", "text"}, {"text", "look [think]"}}});
  for (const std::string& data : images) {
    content.push_back({{"type", "image"},
                       {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", data}}}});
  }
  const common::Json user = {{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}};
  const common::Json first = RunCLI(
      {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"},
      user.dump() + "\n");
  ASSERT_EQ(first.value("is_error", true), false) << first.dump();
  const std::string id = first.at("session_id").get<std::string>();

  // Resumed as it is, the conversation goes back with its thinking and its images.
  api_.ClearRequests();
  ASSERT_EQ(RunCLI({"-p", "-r", id, "--output-format", "stream-json", "--verbose"}, "[think] more")
                .value("is_error", true),
            false);
  std::vector<common::Json> seen = Conversations();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(HasBlock(seen[0].at("messages"), "thinking"));
  EXPECT_TRUE(HasBlock(seen[0].at("messages"), "image"));

  const fs::path file = SessionFile(id);
  ASSERT_FALSE(file.empty());

  // Refused while a running CLI has the session open.
  {
    platform::Process live = platform::Spawn(CLI(
        {"-p", "-r", id, "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"}));
    const fs::path marker = Home() / ".claude" / "sessions" / (std::to_string(live.Pid()) + ".json");
    ASSERT_TRUE(test::Eventually(
        [&] { return test::ReadText(marker).find(id) != std::string::npos; }, kAnswerLimit));
    EXPECT_EQ(test::ErrorOf([&] { RepairClaudeSession(RepairKind::kThinking, id, Home()); }),
              "会话 " + id + " 仍在运行（进程 " + std::to_string(live.Pid()) +
                  "），请先退出该会话再修复");
    EXPECT_FALSE(fs::exists(file.string() + ".bak"));
    live.CloseStdin();
    (void)live.ReadAllStdout();
    (void)live.Wait();
  }

  // A record cut short, as a crash leaves it.
  const std::string cut = "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"cu";
  { std::ofstream(file, std::ios::app | std::ios::binary) << cut; }
  const std::string original = test::ReadText(file);

  const std::size_t thinking = Count(original, "\"signature\":\"sig-");
  EXPECT_GE(thinking, 2u);
  EXPECT_EQ(RepairClaudeSession(RepairKind::kThinking, id, Home()),
            "已处理 " + std::to_string(thinking) + " 条记录中的 thinking block，备份保存为 .bak");
  const std::string unthought = test::ReadText(file);
  EXPECT_TRUE(test::ReadText(file.string() + ".bak") == original);
  EXPECT_EQ(Count(unthought, "\"signature\":\"sig-"), 0u);
  EXPECT_TRUE(unthought.ends_with("\n" + cut));

  std::size_t kept = 0;
  for (const std::string& data : images) kept += Count(unthought, data);
  EXPECT_EQ(RepairClaudeSession(RepairKind::kImages, id, Home()),
            "已清除 " + std::to_string(kept) + " 个内联图片，节省约 2.5 MB，备份保存为 .img-bak");
  const std::string repaired = test::ReadText(file);
  EXPECT_TRUE(test::ReadText(file.string() + ".img-bak") == unthought);
  for (const std::string& data : images) EXPECT_EQ(Count(repaired, data), 0u);
  EXPECT_TRUE(repaired.ends_with("\n" + cut));

  // The CLI resumes the repaired session: the earlier turns go back without thinking or
  // images.
  api_.ClearRequests();
  const common::Json resumed =
      RunCLI({"-p", "-r", id, "--output-format", "stream-json", "--verbose"}, "after the repair");
  EXPECT_EQ(resumed.value("is_error", true), false) << resumed.dump();
  EXPECT_EQ(resumed.value("result", ""), kHello);
  seen = Conversations();
  ASSERT_EQ(seen.size(), 1u);
  const common::Json& messages = seen[0].at("messages");
  const std::string sent = messages.dump();
  EXPECT_NE(sent.find("look [think]"), std::string::npos);
  EXPECT_NE(sent.find("[think] more"), std::string::npos);
  EXPECT_FALSE(HasBlock(messages, "thinking"));
  EXPECT_FALSE(HasBlock(messages, "image"));
  EXPECT_EQ(Count(sent, "sig-"), 0u);
  for (const std::string& data : images) EXPECT_EQ(Count(sent, data.substr(0, 4096)), 0u);
}

}  // namespace
}  // namespace pendrel::session
