/*
 * Checks the assistant's two tools end to end: shell commands really run in a private work
 * directory, and searches go to local test servers in place of the public services. The shell
 * cases call the free functions, while the search cases mostly go through executeTool, so the
 * reading of arguments and the choice of service by key are covered too. Tests that stop a call
 * first wait for a sign that it is under way, a file or a pending connection, and then bound the
 * elapsed time.
 */
#include "pendrel/agentchat/tools.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/toolscript/collect.h"
#include "tests/support/model_server.h"
#include "tests/support/replay_server.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_support.h"

namespace pendrel::agentchat {
namespace {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Signal 0 sends nothing and only asks whether the pid exists. A killed process that its parent
// has not yet reaped still answers, so the state letter in /proc decides, and a zombie counts as
// gone.
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = test::ReadText("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold a ')', so the last one is searched
  // for. In "42 (sleep) Z 1" it is at index 9 and the state letter at 11.
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

class ShellToolTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(work_dir_); }
  ToolRun Run(const std::string& command, std::int64_t timeout_s = 30) {
    return executeShellCommand({}, work_dir_, command, timeout_s);
  }
  // Waits for more than one byte because the shell creates the file empty before echo fills it
  // with the digits and a newline; stoi stops at that newline. If nothing arrives, the expectation
  // fails and stoi throws on the empty text.
  pid_t PidIn(const std::string& file) {
    EXPECT_TRUE(
        test::Eventually([&] { return test::ReadText(work_dir_ + "/" + file).size() > 1; }));
    return std::stoi(test::ReadText(work_dir_ + "/" + file));
  }

  // Must be declared before work_dir_, whose initialiser uses it.
  test::PrivateHome home_;
  // The space in the name would break a run that passed the path through a shell unquoted.
  const std::string work_dir_ = (home_.Root() / "work dir").string();
};

TEST_F(ShellToolTest, CommandsRunInTheWorkDirectoryWithoutInput) {
  struct Case {
    std::string command;
    Json want;  // stdout, stderr, exit_code
  };
  // A non-zero exit status is a result and not an error of the tool, so error stays empty even for
  // exit 1. The read case gets 1 because /dev/null is at its end at once.
  const std::vector<Case> cases = {
      {"echo out; echo err >&2; exit 1", {"out\n", "err\n", 1}},
      {"pwd", {work_dir_ + "\n", "", 0}},
      {"read line; echo \"read=$?\"", {"read=1\n", "", 0}},
      {"printf '\\377\\376'", {"\xFF\xFE", "", 0}},  // bytes as they come
  };
  for (const Case& c : cases) {
    const ToolRun run = Run(c.command);
    EXPECT_EQ(run.error, "") << c.command;
    // Comparing the whole object also fails on an extra or missing key.
    EXPECT_EQ(run.result, (Json{{"command", c.command},
                                {"stdout", c.want[0]},
                                {"stderr", c.want[1]},
                                {"exit_code", c.want[2]}}))
        << c.command;
  }
}

TEST_F(ShellToolTest, AWorkDirectoryThatIsNotALocalFolderIsRefused) {
  test::WriteText(work_dir_ + "/file", "x");
  struct Case {
    std::string work_dir;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "工作目录为空，无法执行命令"},
      {work_dir_ + "/missing", "工作目录不存在: " + work_dir_ + "/missing"},
      {work_dir_ + "/file", "工作目录不存在: " + work_dir_ + "/file"},
      {"ssh://me@host:22/srv", "远程工作目录不能在本机执行命令: ssh://me@host:22/srv"},
  };
  for (const Case& c : cases) {
    // The command names a relative file, so a run that wrongly went ahead in the test's own
    // current directory would leave "ran" there, which the check after the loop looks for.
    const ToolRun run = executeShellCommand({}, c.work_dir, "touch ran", 30);
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.result["exit_code"], -1);
  }
  EXPECT_FALSE(fs::exists("ran"));
}

TEST_F(ShellToolTest, AFailedStartIsAnErrorWithExitCodeMinusOne) {
  // The work directory is valid here, so the failure can only come from starting the shell
  // program.
  const ToolRun run = executeShellCommandWith("/nonexistent/sh", {}, work_dir_, "true", 30);
  EXPECT_NE(run.error.find("/nonexistent/sh"), std::string::npos) << run.error;
  EXPECT_EQ(run.result["exit_code"], -1);
  EXPECT_EQ(run.result["stdout"], "");
}

TEST_F(ShellToolTest, OutputIsCappedAndEndlessOutputEndsAtTheTimeOut) {
  // The output beyond the cap must still be drained: if reading merely paused there, tr would
  // block on a full pipe, the run would time out and "tail" would not reach stderr.
  const ToolRun big = Run("head -c 3000000 /dev/zero | tr '\\0' a; echo tail >&2");
  EXPECT_EQ(big.error, "");
  EXPECT_EQ(big.result["stdout"].get<std::string>().size(), toolscript::kMaxOutputBytes);
  EXPECT_EQ(big.result["stderr"], "tail\n");

  const auto start = Clock::now();
  // yes never ends by itself, so only the one-second limit can finish this run; the five-second
  // bound leaves slack for a slow machine.
  const ToolRun endless = Run("yes", 1);
  EXPECT_EQ(endless.error, "超时（>1s）");
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(ShellToolTest, TheTimeOutKillsTheGroupAndALeftoverChild) {
  // The second sleep keeps the shell in the foreground until the limit, while the first is a child
  // that killing the shell alone would leave running.
  const ToolRun run = Run("sleep 300 & echo $! > bg.pid; sleep 300", 1);
  EXPECT_EQ(run.error, "超时（>1s）");
  EXPECT_EQ(run.result["exit_code"], -1);
  const pid_t bg = PidIn("bg.pid");
  EXPECT_TRUE(test::Eventually([&] { return ProcessGone(bg); }));

  // A command that ends normally takes its background children along.
  const ToolRun quick = Run("sleep 300 > /dev/null 2>&1 & echo $! > left.pid; echo done");
  // That sleep has its output redirected and so holds neither pipe open; the run can end with the
  // shell, and only the group kill ends the sleep.
  EXPECT_EQ(quick.result["stdout"], "done\n");
  const pid_t left = PidIn("left.pid");
  EXPECT_TRUE(test::Eventually([&] { return ProcessGone(left); }));
}

TEST_F(ShellToolTest, AStopKillsTheCommand) {
  std::stop_source stop;
  // Stopping only once the file exists makes sure that a running command is hit and not one yet to
  // start. If the file never appears no stop is sent, and the elapsed-time check below fails.
  std::jthread stopper([&] {
    if (test::Eventually([&] { return fs::exists(work_dir_ + "/started"); })) stop.request_stop();
  });
  const auto start = Clock::now();
  const ToolRun run =
      executeShellCommand(stop.get_token(), work_dir_, "touch started; exec sleep 300", 60);
  // The text names the limit that was set, 60, and not the time that passed, since a stop is
  // reported like a time-out.
  EXPECT_EQ(run.error, "超时（>60s）");
  EXPECT_LT(Clock::now() - start, 5s);
}

// The mode is tested twice for each case: in the list offered to the model, and in a direct call,
// because a model may name a tool that it was not offered.
TEST(ToolBoxTest, OnlyAutoOffersTheShellAndNothingElseRunsACommand) {
  struct Case {
    bool search;
    std::string exec_mode;
    std::vector<std::string> tools;
  };
  const std::vector<Case> cases = {
      {true, "auto", {"web_search", "shell_execute"}},
      {true, "confirm", {"web_search"}},
      {false, "auto", {"shell_execute"}},
      {false, "disabled", {}},
      {false, "confirm", {}},
  };
  ToolBox tools;
  test::PrivateHome home;
  for (const Case& c : cases) {
    Config config;
    config.enableSearch = c.search;
    config.execMode = c.exec_mode;
    std::vector<std::string> names;
    for (const ToolSchema& s : tools.getToolSchemas(config)) {
      names.push_back(s.function.name);
      EXPECT_EQ(Json(s)["function"]["parameters"]["type"], "object");
    }
    // The order counts too: web_search comes before shell_execute.
    EXPECT_EQ(names, c.tools) << c.exec_mode;
    const ToolOutcome o = tools.executeTool({}, home.Root().string(), "shell_execute",
                                            Json{{"command", "touch ran"}}, config);
    if (c.exec_mode == "auto") {
      EXPECT_EQ(o.error, "");
      EXPECT_EQ(o.result->at("exit_code"), 0);
      EXPECT_TRUE(fs::exists(home.Root() / "ran"));
      // Removed so that a later case cannot mistake this file for a run of its own.
      fs::remove(home.Root() / "ran");
    } else {
      // A shell call in another mode is answered just like a tool that does not exist.
      EXPECT_EQ(o.error, "未知工具: shell_execute");
      EXPECT_FALSE(fs::exists(home.Root() / "ran"));
    }
  }
  EXPECT_EQ(tools.executeTool({}, "", "fly", Json::object(), Config{}).error, "未知工具: fly");
}

TEST(ToolBoxTest, SnippetsSummariseResults) {
  struct Case {
    std::string name;
    std::optional<Json> result;
    std::string want;
  };
  const std::string long_out(100, 'a');
  // Shell output is trimmed, then cut to 80 bytes with "..." added, so 100 letters give 83 bytes.
  // An absent result or another tool's name gives an empty summary.
  const std::vector<Case> cases = {
      {"shell_execute", Json{{"stdout", "  hello \n"}}, "hello"},
      {"shell_execute", Json{{"stdout", long_out}}, std::string(80, 'a') + "..."},
      {"shell_execute", Json{{"stdout", ""}}, ""},
      {"web_search", Json{{"results", Json::array({1, 2, 3})}}, "找到 3 条结果"},
      {"web_search", std::nullopt, ""},
      {"other", Json{{"stdout", "x"}}, ""},
  };
  ToolBox tools;
  for (const Case& c : cases) EXPECT_EQ(tools.toolResultSnippet(c.name, c.result), c.want);
}

// Both services point at the same server, so the key passed to Search alone decides which one is
// asked: a non-empty key means Tavily, an empty one DuckDuckGo.
class SearchToolTest : public ::testing::Test {
 protected:
  void SetUp() override { tools_.SetSearchHosts(server_.Base(), server_.Base()); }
  ToolOutcome Search(const Json& args, const std::string& key) {
    Config config;
    config.searchApiKey = key;
    return tools_.executeTool({}, "", "web_search", args, config);
  }
  // Needs at least one earlier request, as back() on an empty list is undefined.
  Json LastRequest() { return server_.Requests().back(); }

  test::ModelServer server_;
  ToolBox tools_;
};

TEST_F(SearchToolTest, TavilyGetsTheKeyQueryAndCountAndGivesCutSnippets) {
  const ToolOutcome o = Search(Json{{"query", "pendrel"}, {"num_results", 3}}, "tvly-secret");
  ASSERT_EQ(o.error, "");
  const Json req = LastRequest();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/search");
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  // The body is parsed before comparing, so the order of its keys does not matter; the key travels
  // in the body.
  EXPECT_EQ(Json::parse(req["body"].get<std::string>()), (Json{{"api_key", "tvly-secret"},
                                                               {"query", "pendrel"},
                                                               {"max_results", 3},
                                                               {"search_depth", "basic"},
                                                               {"include_raw_content", false}}));
  const Json& r = *o.result;
  EXPECT_EQ(r["query"], "pendrel");
  EXPECT_EQ(r["count"], 3);
  EXPECT_EQ(r["answer"], "Answer for pendrel");
  ASSERT_EQ(r["results"].size(), 3u);
  EXPECT_EQ(r["results"][1], (Json{{"title", "Result 2"},
                                   {"url", "https://example.com/2"},
                                   {"snippet", "Snippet 2 for pendrel"}}));
  // 300 three-byte characters cut at 500 bytes: the cut character's first two bytes stay.
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "长";
  EXPECT_EQ(r["results"][0]["snippet"], long_text.substr(0, 500) + "...");
  EXPECT_EQ(tools_.toolResultSnippet("web_search", o.result), "找到 3 条结果");
}

TEST_F(SearchToolTest, TheWantedCountIsOneToEightElseFive) {
  struct Case {
    Json num_results;
    int want;
  };
  // 0 and 9 lie just outside the range and 8 is its upper end. A fraction is cut, 2.9 to 2, while
  // the text "7" counts as no number and gives 5.
  const std::vector<Case> cases = {{0, 5},   {9, 5},   {-3, 5},     {8, 8},
                                   {2.9, 2}, {"7", 5}, {nullptr, 5}};
  for (const Case& c : cases) {
    Json args = {{"query", "q"}};
    // A null in the table stands for leaving the key out, not for sending a JSON null.
    if (!c.num_results.is_null()) args["num_results"] = c.num_results;
    ASSERT_EQ(Search(args, "k").error, "") << c.num_results;
    EXPECT_EQ(Json::parse(LastRequest()["body"].get<std::string>())["max_results"], c.want)
        << c.num_results;
  }
}

TEST_F(SearchToolTest, TavilyFailuresNameTheServiceAndShowAtMost200Bytes) {
  EXPECT_EQ(Search(Json{{"query", "error500"}}, "k").error,
            "Tavily HTTP 500: " + std::string(200, 'E'));
  const std::string auth = Search(Json{{"query", "auth"}}, "tvly-secret").error;
  EXPECT_TRUE(auth.starts_with("Tavily HTTP 401: {")) << auth;
  EXPECT_EQ(auth.find("tvly-secret"), std::string::npos);
  // Here success with nothing found is expected: no error, a count of 0 and an empty answer.
  const ToolOutcome notjson = Search(Json{{"query", "notjson"}}, "k");
  EXPECT_EQ(notjson.error, "");
  EXPECT_EQ(notjson.result->at("count"), 0);
  EXPECT_EQ(notjson.result->at("answer"), "");

  // Nothing is expected to listen on port 1, so the connection fails and the prefix shows which
  // service was tried.
  tools_.SetSearchHosts("http://127.0.0.1:1", "http://127.0.0.1:1");
  EXPECT_TRUE(Search(Json{{"query", "q"}}, "k").error.starts_with("Tavily 请求失败: "));
  EXPECT_TRUE(Search(Json{{"query", "q"}}, "").error.starts_with("搜索请求失败: "));
}

TEST_F(SearchToolTest, DuckDuckGoGivesTheAbstractThenTopicsWithTextAndAddress) {
  const ToolOutcome o = Search(Json{{"query", "rust lang&co"}}, "");
  ASSERT_EQ(o.error, "");
  const Json req = LastRequest();
  EXPECT_EQ(req["method"], "GET");
  EXPECT_EQ(req["path"], "/?q=rust+lang%26co&format=json&no_html=1&skip_disambig=1");
  EXPECT_EQ(req["headers"]["user-agent"], "Mozilla/5.0 (compatible; Pendrel)");
  std::vector<std::string> urls;
  for (const Json& r : o.result->at("results")) urls.push_back(r["url"]);
  EXPECT_EQ(urls,
            (std::vector<std::string>{"https://en.wikipedia.org/wiki/X",
                                      "https://duckduckgo.com/t1", "https://duckduckgo.com/t2",
                                      "https://duckduckgo.com/t3", "https://duckduckgo.com/t4"}));
  EXPECT_EQ(o.result->at("results")[0], (Json{{"title", "Wikipedia"},
                                              {"url", "https://en.wikipedia.org/wiki/X"},
                                              {"snippet", "Abstract of rust lang&co"}}));
  EXPECT_EQ(o.result->at("count"), 5);
  EXPECT_FALSE(o.result->contains("answer"));

  struct Case {
    Json args;
    int count;
  };
  // Unlike Tavily, this search turns "error500" into an empty success. The case without a query
  // stays last because the check after the loop reads its request, where q is empty.
  const std::vector<Case> cases = {{{{"query", "q"}, {"num_results", 1}}, 1},
                                   {{{"query", "notjson"}}, 0},
                                   {{{"query", "error500"}}, 0},
                                   {Json::object(), 5}};
  for (const Case& c : cases) {
    const ToolOutcome r = Search(c.args, "");
    EXPECT_EQ(r.error, "") << c.args;
    EXPECT_EQ(r.result->at("count"), c.count) << c.args;
  }
  EXPECT_EQ(LastRequest()["path"], "/?q=&format=json&no_html=1&skip_disambig=1");
}

std::string BaseOf(const test::SilentListener& l) {
  return "http://127.0.0.1:" + std::to_string(l.Port());
}

TEST(SearchKeyTest, ARefusalThatEchoesTheKeyShowsItStarred) {
  // Answers with 401 and a body that echoes everything the request held.
  test::ReplayServer server([](const test::SeenRequest& req) {
    return test::Reply{401, "text/plain", "refused: " + req.body};
  });
  ToolBox tools;
  tools.SetSearchHosts(server.Base(), server.Base());
  const ToolRun run = tools.searchWithTavily({}, "tvly-echoed", "q", 5);
  EXPECT_TRUE(run.error.starts_with("Tavily HTTP 401: refused: {")) << run.error;
  // Finding the stars proves that the echoed body reached the error text, so the next check cannot
  // pass merely because the key was cut off.
  EXPECT_NE(run.error.find(R"("api_key":"***")"), std::string::npos) << run.error;
  EXPECT_EQ(run.error.find("tvly-echoed"), std::string::npos);
}

TEST(SearchStopTest, AStopEndsASearchAtAStalledServer) {
  ToolBox tools;
  for (const std::string key : {"k", ""}) {
    // A fresh listener for each round, so that Pending cannot report the previous round's
    // connection. It and the stop source are declared before the thread, which is therefore joined
    // before either is destroyed.
    test::SilentListener silent;
    tools.SetSearchHosts(BaseOf(silent), BaseOf(silent));
    std::stop_source stop;
    std::jthread stopper([&] {
      EXPECT_TRUE(test::Eventually([&] { return silent.Pending(); }));
      stop.request_stop();
    });
    const auto start = Clock::now();
    const ToolRun run = tools.executeWebSearch(stop.get_token(), "q", 5, key);
    EXPECT_FALSE(run.error.empty());
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

}  // namespace
}  // namespace pendrel::agentchat
