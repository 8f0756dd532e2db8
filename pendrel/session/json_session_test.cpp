#include "pendrel/session/json_session.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pendrel/session/manager.h"
#include "pendrel/session/procs.h"
#include "tests/support/shared_executor.h"
#include "tests/support/test_support.h"

namespace pendrel::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTool = "\r\n\x1b[36m\xE2\x9A\x99 ";

TEST(RenderJSONLine, CasesTable) {
  struct Case {
    const char* line;
    bool streamed_in;
    std::string text;
    bool done, streamed_out, is_error;
    std::string sid;
  };
  const Case cases[] = {
      {R"({"type":"system","subtype":"init","session_id":"s1"})", false, "", false, false, false,
       "s1"},
      {R"({"type":"system","subtype":"other","session_id":"s1"})", true, "", false, true, false, ""},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},)"
       R"({"type":"tool_use","name":"Read"},{"type":"text","text":"b"}]}})",
       false, "a" + kTool + "Read\x1b[0m\r\nb", false, false, false, ""},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"}]}})", true, "",
       false, true, false, ""},
      {R"({"type":"assistant","message":"oops"})", false, "", false, false, false, ""},
      {R"({"type":"stream_event","event":{"type":"content_block_delta",)"
       R"("delta":{"type":"text_delta","text":"d"}}})",
       false, "d", false, true, false, ""},
      {R"({"type":"stream_event","event":{"type":"content_block_start",)"
       R"("content_block":{"type":"tool_use","name":"Bash"}}})",
       false, kTool + "Bash\x1b[0m", false, true, false, ""},
      {R"({"type":"stream_event","event":{"type":"message_start"}})", false, "", false, true, false,
       ""},
      {R"({"type":"stream_event","event":7})", false, "", false, true, false, ""},
      {R"({"type":"result","is_error":false,"duration_ms":1234,"session_id":"s2"})", true,
       "\r\n\x1b[32m\xE2\x9C\x93\x1b[0m \x1b[2m(1234ms)\x1b[0m\r\n", true, true, false, "s2"},
      {R"({"type":"result","is_error":true,"duration_ms":5})", false,
       "\r\n\x1b[31m\xE2\x9C\x97\x1b[0m \x1b[2m(5ms)\x1b[0m\r\n", true, false, true, ""},
      {"not json", true, "", false, true, false, ""},
      {"[1,2]", false, "", false, false, false, ""},
      {R"({"type":"user"})", true, "", false, true, false, ""},
  };
  for (const Case& c : cases) {
    const JSONLineRender r = RenderJSONLine(c.line, c.streamed_in);
    EXPECT_EQ(r.text, c.text) << c.line;
    EXPECT_EQ(r.done, c.done) << c.line;
    EXPECT_EQ(r.streamed, c.streamed_out) << c.line;
    EXPECT_EQ(r.is_error, c.is_error) << c.line;
    EXPECT_EQ(r.session_id, c.sid) << c.line;
  }
}

// A stand-in for a tool in stream-json mode: it logs its arguments, reads the message
// and answers in deltas; FLOOD writes 1 MiB after the result, HANG leaves a child running
// and waits, LINES replaces the answer by that file.
constexpr char kScript[] = R"(#!/bin/sh
printf '%s\n' "$*" >> "$ARGS_LOG"
input=$(cat)
if [ -n "$LINES" ]; then cat "$LINES"; exit 0; fi
if [ -n "$HANG" ]; then sleep 60 & echo $! > "$HANG"; wait; fi
printf '{"type":"system","subtype":"init","session_id":"sid-1"}\n'
printf '{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"echo:%s"}}}\n' "$input"
printf '{"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"tool_use","name":"Read"}}}\n'
printf '{"type":"assistant","message":{"content":[{"type":"text","text":"echo:%s"}]}}\n' "$input"
printf '{"type":"result","is_error":false,"duration_ms":1234,"session_id":"sid-1"}\n'
if [ -n "$FLOOD" ]; then head -c 1048576 /dev/zero | tr '\0' x; echo; fi
)";

class JSONRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pn-json-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    test::WriteText(dir_ / "tool.sh", kScript);
    fs::permissions(dir_ / "tool.sh", fs::perms::owner_all);
    tool_.Name = "Stand-in";
    tool_.Command = (dir_ / "tool.sh").string();
    tool_.JSONModeArgs = std::vector<std::string>{"-p", "--output-format", "stream-json"};
    mgr_.SetStateCallback([this](const std::string&, SessionState st, const std::string&) {
      std::lock_guard lock(mu_);
      states_.push_back(std::string(Name(st)));
    });
    mgr_.SetSessionIDCallback([this](const std::string&, const std::string& id) {
      std::lock_guard lock(mu_);
      ids_.push_back(id);
    });
  }
  void TearDown() override {
    mgr_.StopAll();
    fs::remove_all(dir_);
  }
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    extra["ARGS_LOG"] = (dir_ / "args.log").string();
    return extra;
  }
  int Idles() {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(states_.begin(), states_.end(), "idle"));
  }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // Sends and waits for the idle report that ends the message.
  void SendAndWait(const std::string& text) {
    const int before = Idles();
    mgr_.SendJSONMessage("t1", text);
    ASSERT_TRUE(test::Eventually([&] { return Idles() > before; }, 30s));
  }

  fs::path dir_;
  settings::CLITool tool_;
  std::mutex mu_;
  std::string out_;                  // guarded by mu_
  std::vector<std::string> states_;  // guarded by mu_
  std::vector<std::string> ids_;     // guarded by mu_
  Manager mgr_{test::SharedExecutor(), [this](const std::string&, const std::string& t) {
                 std::lock_guard lock(mu_);
                 out_ += t;
               }};
};

TEST_F(JSONRunTest, RendersOnceResumesAndRetriesAfterABadId) {
  EXPECT_FALSE(mgr_.IsJSONMode("t1"));
  EXPECT_EQ(test::ErrorOf([&] { mgr_.SendJSONMessage("t1", "x"); }), "JSON 会话 t1 不存在或已关闭");
  mgr_.StartJSON("t1", dir_.string(), tool_, Env());
  EXPECT_TRUE(mgr_.IsJSONMode("t1"));
  EXPECT_EQ(Idles(), 1);
  mgr_.StartJSON("t1", dir_.string(), tool_, Env());  // an active run stays, nothing reported
  EXPECT_EQ(Idles(), 1);

  SendAndWait("hi");
  const std::string done = "\r\n\x1b[32m\xE2\x9C\x93\x1b[0m \x1b[2m(1234ms)\x1b[0m\r\n";
  EXPECT_EQ(Out(), "echo:hi" + kTool + "Read\x1b[0m" + done);
  EXPECT_EQ(mgr_.GetJSONSessionID("t1"), "sid-1");
  EXPECT_EQ(mgr_.GetSessionID("t1"), "sid-1");
  EXPECT_EQ(mgr_.GetHistory("t1"), Out());

  SendAndWait("again");
  EXPECT_EQ(test::ReadText(dir_ / "args.log"),
            "-p --output-format stream-json\n-p --output-format stream-json -r sid-1\n");

  // An expired id: the notice, the id dropped and reported empty, one run without it.
  fs::remove(dir_ / "args.log");
  tool_.JSONModeArgs = std::vector<std::string>{"-p"};
  test::WriteText(dir_ / "bad.sh",
                  "#!/bin/sh\ncat >/dev/null\nprintf '%s\\n' \"$*\" >> \"$ARGS_LOG\"\n"
                  "case \"$*\" in *-r*) printf '{\"type\":\"result\",\"is_error\":true}\\n';; "
                  "*) printf '{\"type\":\"result\",\"is_error\":false,\"session_id\":\"bad\"}\\n';; "
                  "esac\n");
  fs::permissions(dir_ / "bad.sh", fs::perms::owner_all);
  tool_.Command = (dir_ / "bad.sh").string();
  mgr_.StopJSON("t1");
  EXPECT_FALSE(mgr_.IsJSONMode("t1"));
  EXPECT_EQ(test::ErrorOf([&] { mgr_.SendJSONMessage("t1", "x"); }), "JSON 会话 t1 不存在或已关闭");
  mgr_.StartJSON("t1", dir_.string(), tool_, Env());
  EXPECT_EQ(mgr_.GetJSONSessionID("t1"), "");
  SendAndWait("one");
  EXPECT_EQ(mgr_.GetJSONSessionID("t1"), "bad");
  {
    std::lock_guard lock(mu_);
    ids_.clear();
  }
  SendAndWait("two");
  EXPECT_NE(Out().find("[会话 ID 已失效，正在以新会话重试...]"), std::string::npos);
  EXPECT_EQ(test::ReadText(dir_ / "args.log"), "-p\n-p -r bad\n-p\n");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(ids_, (std::vector<std::string>{"", "bad"}));
  }
}

TEST_F(JSONRunTest, OutputAfterTheResultIsDrained) {
  mgr_.StartJSON("t1", dir_.string(), tool_, Env({{"FLOOD", "1"}}));
  SendAndWait("hi");
  EXPECT_EQ(Out().find('x'), std::string::npos);
  EXPECT_NE(Out().find("(1234ms)"), std::string::npos);
}

TEST_F(JSONRunTest, StartFailureIsShownAndStopKillsTheGroup) {
  settings::CLITool missing = tool_;
  missing.Command = (dir_ / "nope").string();
  mgr_.StartJSON("t2", dir_.string(), missing, Env());
  const int before = Idles();
  mgr_.SendJSONMessage("t2", "x");
  ASSERT_TRUE(test::Eventually([&] { return Idles() > before; }, 30s));
  EXPECT_NE(Out().find("\r\n[启动 Stand-in 失败: "), std::string::npos);

  const fs::path pid_file = dir_ / "child.pid";
  mgr_.StartJSON("t1", dir_.string(), tool_, Env({{"HANG", pid_file.string()}}));
  mgr_.SendJSONMessage("t1", "x");
  ASSERT_TRUE(test::Eventually([&] { return !test::ReadText(pid_file).empty(); }, 30s));
  const int child = std::stoi(test::ReadText(pid_file));
  EXPECT_TRUE(mgr_.IsRunning("t1"));
  mgr_.Stop("t1");
  EXPECT_FALSE(mgr_.IsJSONMode("t1"));
  EXPECT_TRUE(test::Eventually([&] { return !isProcessAlive(child); }, 30s));
}

TEST_F(JSONRunTest, HistoryKeepsItsLastBytesFromACharacterStart) {
  const std::string result = R"({"type":"result","is_error":false,"duration_ms":0})";
  const std::size_t tail = RenderJSONLine(result, true).text.size();
  // The cut falls inside a two-byte character unless the text ends in a way that aligns it.
  std::string text;
  for (int i = 0; i < 1100000; ++i) text += "\xC3\xA9";
  if (tail % 2 == 0) text += "z";
  test::WriteText(dir_ / "lines.jsonl",
                  R"({"type":"stream_event","event":{"type":"content_block_delta","delta":)"
                  R"({"type":"text_delta","text":")" + text + "\"}}}\n" + result + "\n");
  mgr_.StartJSON("t1", dir_.string(), tool_, Env({{"LINES", (dir_ / "lines.jsonl").string()}}));
  SendAndWait("hi");
  const std::string hist = mgr_.GetHistory("t1");
  EXPECT_EQ(hist.size(), kJSONHistoryBytes - 1);
  EXPECT_EQ(static_cast<unsigned char>(hist[0]), 0xC3);
  EXPECT_TRUE(hist.ends_with(RenderJSONLine(result, true).text));
}

}  // namespace
}  // namespace pendrel::session
