/*
 * Runs the tool-script functions against real files and a real /bin/sh, and checks which script
 * text is chosen, what the script receives, how its outcome is reported and what is left behind.
 * The shared fixture gives a test its own home, work folder and captured log; the test fills a
 * RunArgs, runs it, and compares the error text, the files the script wrote and the log. Scripts
 * that leave processes behind write their shell's pid to a file named pgid, and the test then
 * looks that group up in /proc or signals it.
 */
#include "pendrel/toolscript/toolscript.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/json.h"
#include "common/paths.h"
#include "tests/support/test_support.h"

namespace pendrel::toolscript {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The UTF-8 byte-order mark. A saved script must lose it, and an external file holding nothing
// else counts as empty.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A member of the group that is neither a zombie nor gone.
bool GroupAlive(pid_t pgid) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Processes are the all-digit entries; names such as "self" or "meminfo" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
    // read from the last ')': "7 (a) b) S 1 7" gives state S, parent 1, group 7. A process that
    // ended after the listing yields no text, hence no ')', and is skipped.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Signalled processes take a moment to die, so the group is polled; the 3 s limit turns a
// surviving group into a failed check instead of a hang.
bool GroupGoneSoon(pid_t pgid) {
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (GroupAlive(pgid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The search resumes one character after each hit, so overlapping matches count too: "aaa" holds
// "aa" twice.
size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

class ToolScriptTest : public ::testing::Test {
 protected:
  ToolScriptTest() { fs::create_directories(work_); }

  // Because data_dir is set, an external file written for "claude" takes precedence over the
  // inline text given here.
  RunArgs Args(const std::string& inline_script) const {
    RunArgs a;
    a.tool_id = "claude";
    a.inline_script = inline_script;
    a.data_dir = data_;
    a.work_dir = work_.string();
    return a;
  }
  // The error text of a failed run, or nullopt when it succeeded.
  static std::optional<std::string> RunError(const RunArgs& a) {
    // Only common::Error becomes a text to compare; another exception type escapes and fails the
    // test.
    try {
      toolscript::Run(a);
      return std::nullopt;
    } catch (const common::Error& e) {
      return e.what();
    }
  }
  fs::path External(const std::string& id) const {
    return fs::path(data_) / "tool_scripts" / (id + ".sh");
  }
  // Temporary script files left in the private temporary folder.
  static int LeftoverScripts() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(common::PrivateTempDir())) {
      n += e.path().filename().string().starts_with("pn-setup-");
    }
    return n;
  }

  // The members below derive their paths from home_, so it must stay declared first; it is then
  // also destroyed last.
  test::PrivateHome home_;
  test::CapturedLog log_{home_.Root() / "app.log"};
  std::string data_ = home_.DataDir().string();
  // Canonical because a test compares it with the output of pwd -P, which has links resolved.
  // "work" is appended afterwards, since canonical fails on a path that does not exist yet.
  fs::path work_ = fs::canonical(home_.Root()) / "work";
};

// The table fixes the order external file, inline text, embedded script. An existing external file
// wins even when empty, blank inline text counts as none, and an empty data folder argument
// switches the external lookup off.
TEST_F(ToolScriptTest, ResolvePrecedence) {
  test::WriteText(External("ext"), "echo ext\n");
  test::WriteText(External("empty"), "");
  fs::create_directories(External("folder"));  // unreadable as a file: counts as absent
  // With neither a data folder nor inline text only the embedded script remains, so its text need
  // not be repeated here.
  const std::string embedded = resolve("_example", "", "").text;
  struct Case {
    const char* id;
    const char* inline_script;
    bool with_data_dir;
    std::string text;
    std::string source;
  };
  const Case cases[] = {
      {"ext", "echo inline", true, "echo ext\n", "external:" + External("ext").string()},
      {"empty", "echo inline", true, "", "external:" + External("empty").string()},
      {"ext", "echo inline", false, "echo inline", "inline"},
      {"folder", "echo inline", true, "echo inline", "inline"},
      {"claude", " \t\r\n ", true, "", ""},
      {"claude", "", true, "", ""},
      {"_example", "", true, embedded, "embedded"},
      {"_example", "echo inline", true, "echo inline", "inline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " / " + c.inline_script);
    const Resolved r = resolve(c.id, c.inline_script, c.with_data_dir ? data_ : "");
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.source, c.source);
  }
  EXPECT_THAT(embedded, StartsWith("#!/bin/sh\n# "));
}

TEST_F(ToolScriptTest, RefusesToolIdsThatLeaveTheFolder) {
  EXPECT_EQ(ExternalPath("/d", "claude"), fs::path("/d/tool_scripts/claude.sh"));
  EXPECT_EQ(ExternalPath("/d", "a..b"), fs::path("/d/tool_scripts/a..b.sh"));
  // Dots inside a name are allowed, as "a..b" above shows; refused are the empty id, the bare dot
  // names, both kinds of slash and a NUL byte. The NUL case needs the explicit length 3, or the
  // string would end after "a".
  for (const std::string& id :
       std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    try {
      ExternalPath(data_, id);
      ADD_FAILURE() << "accepted";
    } catch (const common::Error& e) {
      EXPECT_EQ(std::string(e.what()), "无效的工具 ID: " + common::Quote(id));
    }
    EXPECT_THROW(SaveToolScript(data_, id, "echo x"), common::Error);
    // Reading with a bad id does not throw: it gives three empty fields, even though inline text
    // was passed.
    EXPECT_EQ(common::DumpCompact(GetToolScript(data_, id, "echo x")),
              R"({"content":"","source":"","externalPath":""})");
  }
  EXPECT_FALSE(fs::exists(home_.AppData() / "x.sh"));
}

TEST_F(ToolScriptTest, PassesTheSevenVariablesAndRunsInTheWorkDir) {
  test::ScopedEnv env({"PN_MODEL_ID", "PN_PROVIDER_ID"});
  // Both names already exist in the environment the child would inherit, and the run's values must
  // win. The script also counts its PN_MODEL_ID entries and exits with 9 unless there is exactly
  // one.
  env.Set("PN_MODEL_ID", "inherited");
  env.Set("PN_PROVIDER_ID", "inherited");
  RunArgs a = Args(
      "for v in PN_WORK_DIR PN_API_KEY PN_BASE_URL PN_ANTHROPIC_URL PN_MODEL_ID PN_MODEL_LIST "
      "PN_PROVIDER_ID; do printenv \"$v\" || echo unset; done > vars.txt\n"
      "pwd -P >> vars.txt\n"
      "[ \"$(env | grep -c '^PN_MODEL_ID=')\" = 1 ] || exit 9\n");
  // Spaces and both kinds of quote would be altered if the value were pasted into shell text.
  a.api_key = "sk 'one' \"two\"";
  a.base_url = "https://api.example/v1";
  a.anthropic_url = "https://api.example/anthropic";
  // Empty is not the same as unset: printenv prints a blank line for it, the one expected before
  // "m1,m2", and "unset" would appear only if the variable were missing.
  a.model_id = "";
  a.model_list = "m1,m2";
  a.provider_id = "prov";
  EXPECT_EQ(RunError(a), std::nullopt);
  EXPECT_EQ(test::ReadText(work_ / "vars.txt"),
            work_.string() +
                "\nsk 'one' \"two\"\nhttps://api.example/v1\n"
                "https://api.example/anthropic\n\nm1,m2\nprov\n" +
                work_.string() + "\n");
  const std::string log = log_.Text();
  EXPECT_THAT(log, HasSubstr("[toolscript:claude] running setup script (source=inline)\n"));
  EXPECT_THAT(log, HasSubstr("[toolscript:claude] setup script completed\n"));
  EXPECT_THAT(log, Not(HasSubstr("output:")));  // nothing was printed
  EXPECT_EQ(LeftoverScripts(), 0);
}

TEST_F(ToolScriptTest, OutcomesAreLoggedAndReported) {
  struct Case {
    const char* script;
    std::optional<std::string> error;
    std::string log_output;  // the trimmed output line; empty: none
  };
  // The error keeps the output as printed, stdout and stderr together, while the log line is
  // trimmed: "  first\nsecond\n" is logged as "first\nsecond". The octal bytes in the printf case
  // are C4 E3 BA C3, which are GBK and must arrive as UTF-8.
  const Case cases[] = {
      {"echo '  hello '", std::nullopt, "hello"},
      {"echo '  first'; echo second >&2; exit 3",
       "script failed: exit status 3\noutput:   first\nsecond\n", "first\nsecond"},
      {"echo \"key=$PN_API_KEY/$PN_API_KEY\"; exit 1",
       "script failed: exit status 1\noutput: key=***/***\n", "key=***/***"},
      {"printf '\\304\\343\\272\\303'; exit 1", "script failed: exit status 1\noutput: 你好",
       "你好"},
      {"kill -KILL $$", "script failed: signal: killed\noutput: ", ""},
      // A byte-order mark before the first command would make it unknown to the shell.
      {"\xEF\xBB\xBF"
       "echo bom-free",
       std::nullopt, "bom-free"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The counts below are meant for a single run, so each case captures its own log.
    test::CapturedLog log(home_.Root() / "case.log");
    RunArgs a = Args(c.script);
    a.api_key = "sk-secret";
    EXPECT_EQ(RunError(a), c.error);
    const std::string text = log.Text();
    EXPECT_THAT(text, Not(HasSubstr("sk-secret")));
    if (c.log_output.empty()) {
      EXPECT_EQ(CountOf(text, "output:"), 0u);
    } else {
      EXPECT_EQ(CountOf(text, "output:"), 1u);
      EXPECT_THAT(text, HasSubstr("[toolscript:claude] output: " + c.log_output + "\n"));
    }
    EXPECT_EQ(CountOf(text, "setup script completed"), c.error ? 0u : 1u);
  }
  EXPECT_EQ(LeftoverScripts(), 0);
}

TEST_F(ToolScriptTest, NoScriptRunsNothing) {
  // If this inline text ever ran, it would leave a file named "ran" in the work folder.
  const RunArgs a = Args("touch ran");
  test::WriteText(External("claude"), "");
  EXPECT_EQ(RunError(a), std::nullopt);  // an empty external file shadows the inline text
  test::WriteText(External("claude"), std::string(kBom));
  EXPECT_EQ(RunError(a), std::nullopt);
  // The external file has to go first, or it would still shadow the blank inline text tested next.
  fs::remove(External("claude"));
  EXPECT_EQ(RunError(Args(" \n\t")), std::nullopt);
  EXPECT_FALSE(fs::exists(work_ / "ran"));
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(ToolScriptTest, TempScriptIsPrivateAndRemoved) {
  // The script reports its own path and permission bits while it is running, the only time the
  // temporary file can be observed.
  EXPECT_EQ(RunError(Args("printf '%s %s' \"$0\" \"$(stat -c %a \"$0\")\" > self.txt")),
            std::nullopt);
  const std::string self = test::ReadText(work_ / "self.txt");
  const std::string folder = common::PrivateTempDir().string();
  ASSERT_THAT(self, StartsWith(folder + "/"));
  EXPECT_THAT(self.substr(folder.size()), MatchesRegex("/pn-setup-[0-9]+\\.sh 600"));
  // The path is cut at the first space, so this relies on a temporary folder without spaces in its
  // name.
  EXPECT_FALSE(fs::exists(self.substr(0, self.find(' '))));
}

// The address is used like a local path: entering it fails before the shell starts, so the output
// part of the error stays empty.
TEST_F(ToolScriptTest, WorkDirThatIsNotALocalFolder) {
  RunArgs a = Args("echo never");
  a.work_dir = "ssh://host/srv/project";
  EXPECT_EQ(RunError(a),
            "script failed: 启动 /bin/sh 失败: 无法进入工作文件夹 ssh://host/srv/project: "
            "No such file or directory\noutput: ");
  EXPECT_EQ(LeftoverScripts(), 0);
}

TEST_F(ToolScriptTest, TimeOutKillsTheWholeGroup) {
  struct Case {
    const char* script;
  };
  const Case cases[] = {
      {"echo $$ > pgid; echo started; sleep 300"},
      // A background child that ignores SIGTERM keeps the output pipe open until SIGKILL.
      {"echo $$ > pgid; echo started; (trap '' TERM; sleep 300) & sleep 300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Removes the id of the previous case, so that the one read below comes from this run.
    fs::remove(work_ / "pgid");
    RunArgs a = Args(c.script);
    a.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunError(a), "script timed out after 300ms\noutput: started\n");
    // Far below the 300 s the group would live without the time limit and the kill.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    // $$ is the shell's pid. It serves as the group id because the run makes the shell the leader
    // of a group of its own.
    const pid_t pgid = std::stoi(test::ReadText(work_ / "pgid"));
    EXPECT_TRUE(GroupGoneSoon(pgid));
  }
  EXPECT_EQ(LeftoverScripts(), 0);
}

TEST_F(ToolScriptTest, BackgroundChildDoesNotHoldTheRunAfterTheScriptEnds) {
  // The background sleep inherits the output pipe, so waiting for end of file would take 300 s;
  // the run has to finish when the shell itself exits.
  EXPECT_EQ(RunError(Args("sleep 300 & echo $$ > pgid; echo done")), std::nullopt);
  // Signal 0 delivers nothing and only tells whether the group still has a member. The SIGKILL
  // that follows keeps the sleep from outliving the test.
  const pid_t pgid = std::stoi(test::ReadText(work_ / "pgid"));
  // The background sleep still holds the output pipe: the run did not wait for it.
  EXPECT_EQ(::kill(-pgid, 0), 0) << "the run waited for its background child";
  ::kill(-pgid, SIGKILL);
  EXPECT_THAT(log_.Text(), HasSubstr("[toolscript:claude] output: done\n"));
}

TEST_F(ToolScriptTest, KeepsTheLastMebibyteOfOutput) {
  // Prints 3,000,000 letters plus "END\n", 3,000,004 bytes in all. Of these the last 1,048,576 are
  // kept: 1,048,572 letters and the four bytes of the ending.
  const auto error = RunError(Args("head -c 3000000 /dev/zero | tr '\\0' a; echo END; exit 1"));
  ASSERT_TRUE(error.has_value());
  const std::string prefix = "script failed: exit status 1\noutput: ";
  ASSERT_THAT(*error, StartsWith(prefix + "aaa"));
  EXPECT_EQ(error->size() - prefix.size(), size_t{1} << 20);
  EXPECT_THAT(*error, ::testing::EndsWith("aaaEND\n"));
}

TEST(ToolScriptBytesTest, DecodesToUtf8) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Valid UTF-8 passes unchanged, other input is read as GBK, and each byte that fits neither
  // becomes U+FFFD. The literal before "end" is split because the 'e' would otherwise be read as
  // part of the hex escape.
  const Case cases[] = {
      {"plain\n", "plain\n"},
      {"中文 ok", "中文 ok"},
      {"\xC4\xE3\xBA\xC3 GBK", "你好 GBK"},
      {"ok\xFF\xFE"
       "end",
       "ok\uFFFD\uFFFDend"},
      {"\xC4", "\uFFFD"},  // an incomplete GBK character
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(bytesToUTF8(c.bytes), c.text) << c.text;
}

TEST_F(ToolScriptTest, SaveAndGetRoundTrip) {
  const std::string path = External("claude").string();
  // The external path is reported even while no file exists there, next to the inline content.
  EXPECT_EQ(common::DumpCompact(GetToolScript(data_, "claude", "echo inline")),
            common::DumpCompact(common::Json{
                {"content", "echo inline"}, {"source", "inline"}, {"externalPath", path}}));

  // The umask is process-wide and would change the permission bits expected below, so it is pinned
  // for the save and put back at once.
  const mode_t old_mask = ::umask(022);
  SaveToolScript(data_, "claude", std::string(kBom) + "echo saved\n");
  ::umask(old_mask);
  EXPECT_EQ(test::ReadText(path), "echo saved\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  const common::Json got = GetToolScript(data_, "claude", "echo inline");
  EXPECT_EQ(got["content"], "echo saved\n");
  EXPECT_EQ(got["source"], "external:" + path);

  // Saving empty text writes an empty file rather than deleting it.
  SaveToolScript(data_, "claude", "");  // shadows the inline text from now on
  EXPECT_EQ(GetToolScript(data_, "claude", "echo inline")["content"], "");
  EXPECT_EQ(GetToolScript(data_, "claude", "echo inline")["source"], "external:" + path);
}

TEST_F(ToolScriptTest, SaveReportsAFolderThatCannotBeMade) {
  // A plain file at the data folder's path makes creating a folder below it fail, whatever rights
  // the test runs with.
  test::WriteText(fs::path(data_), "a file where the data folder should be");
  try {
    SaveToolScript(data_, "claude", "echo x");
    ADD_FAILURE() << "saved";
  } catch (const common::Error& e) {
    EXPECT_THAT(std::string(e.what()), StartsWith("创建目录失败: "));
  }
}

TEST_F(ToolScriptTest, ExampleScriptWritesValidJson) {
  RunArgs a = Args("");
  a.tool_id = "_example";
  // Quotes and backslashes have to be escaped by the script; the model id holds a backslash
  // followed by 'n', which must not turn into a line break.
  a.api_key = "k\"e\\y";
  a.base_url = "http://h/\"q\"";
  a.model_id = "中文\\n";
  // Split at the commas and trimmed, this gives a, b"c, two empty items and \d; the empty ones are
  // dropped, leaving three models.
  a.model_list = " a , b\"c,, ,\\d\t";
  EXPECT_EQ(RunError(a), std::nullopt);
  // Comparing parsed values leaves spacing and key order to the script.
  const common::Json config = common::ParseJson(test::ReadText(work_ / ".my-tool" / "config.json"));
  EXPECT_EQ(config, (common::Json{{"apiKey", a.api_key},
                                  {"baseUrl", a.base_url},
                                  {"model", a.model_id},
                                  {"models", {"a", "b\"c", "\\d"}}}));
  EXPECT_THAT(log_.Text(), HasSubstr("source=embedded"));
  EXPECT_THAT(log_.Text(), HasSubstr("output: 已写入 "));
}

}  // namespace
}  // namespace pendrel::toolscript
