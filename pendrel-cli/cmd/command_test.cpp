/*
 * Drives the framework from outside: a fixture holds a small program with a single "echo" command,
 * passes argument lists to RunCommandLine and compares exit code, both streams and what the action
 * received. The action stores its Invocation in got_, which links the run to the checks that
 * follow. The last test calls ArgsRule::Check and ParseDecimal directly with tables of accepted
 * and rejected input.
 */
#include "pendrel-cli/cmd/command.h"

#include <sstream>

#include <gtest/gtest.h>

#include "common/error.h"

namespace pcli::cmd {
namespace {

// A program with one command that records what its action got.
class CliCommandTest : public testing::Test {
 protected:
  struct Run {
    int code;
    std::string out, err;
  };

  // Puts "prog" in front because RunCommandLine drops argv[0]. The streams are local, so their
  // text is copied into the result before they go.
  Run Call(std::vector<std::string> args) {
    args.insert(args.begin(), "prog");
    std::ostringstream out, err;
    const int code = RunCommandLine(program_, commands_, args, out, err);
    return {code, out.str(), err.str()};
  }

  Program program_{
      "prog",
      "short root",
      "long root",
      {{"addr", FlagKind::kText, "address", ""}, {"token", FlagKind::kText, "tok", ""}}};
  // Copy of the last Invocation. Its out and err pointers refer to streams local to Call, so after
  // the call only the strings, args and values may be read.
  Invocation got_;
  std::vector<Command> commands_{
      {"echo [topic_id] <rest>",
       "echo short",
       "echo long",
       ArgsRule::Between(1, 2),
       {{"name", FlagKind::kText, "by name", ""},
        {"limit", FlagKind::kInt, "how many", "20"},
        {"raw", FlagKind::kBool, "raw", "false"}},
       [this](Invocation& inv) {
         // Recorded before the possible throw. Between(1, 2) has been checked by then, so args[0]
         // exists.
         got_ = inv;
         if (inv.args[0] == "fail") throw common::Error("boom");
         *inv.out << "ran\n";
       }},
  };
};

TEST_F(CliCommandTest, FlagsAnywhereAndEndOfFlags) {
  ASSERT_EQ(Call({"--addr", "ws://x", "echo", "a", "--name=n", "--token", "t", "--raw"}).code, 0);
  EXPECT_EQ(got_.addr, "ws://x");
  EXPECT_EQ(got_.token, "t");
  EXPECT_EQ(got_.args, (std::vector<std::string>{"a"}));
  EXPECT_EQ(got_.Text("name"), "n");
  // --limit was not given, so this is its default "20", converted on reading.
  EXPECT_EQ(got_.Int("limit"), 20);
  EXPECT_TRUE(got_.Bool("raw"));

  // "-3" is consumed as the value of --limit, while after "--" even "--name" is an ordinary
  // argument.
  ASSERT_EQ(Call({"echo", "--limit", "-3", "--", "--name", "-5"}).code, 0);
  EXPECT_EQ(got_.args, (std::vector<std::string>{"--name", "-5"}));
  EXPECT_EQ(got_.Int("limit"), -3);
  // The defaults are filled in afresh for each call; "n" from the first call does not linger.
  EXPECT_EQ(got_.Text("name"), "");
  EXPECT_FALSE(got_.Bool("raw"));
}

TEST_F(CliCommandTest, FailuresWriteErrorUsageAndTextAgain) {
  // One row per source of failure: the action, the count rule, an unknown shorthand, an unknown
  // flag, a missing value, and values that do not fit the flag's kind.
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"echo", "fail"}, "boom"},
      {{"echo"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"echo", "a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {{"echo", "120", "-5"}, "unknown shorthand flag: '5' in -5"},
      {{"echo", "a", "--bogus"}, "unknown flag: --bogus"},
      {{"echo", "a", "--name"}, "flag needs an argument: --name"},
      {{"echo", "a", "--limit", "x"},
       "invalid argument \"x\" for \"--limit\" flag: parsing \"x\": invalid syntax"},
      {{"echo", "a", "--raw=maybe"},
       "invalid argument \"maybe\" for \"--raw\" flag: parsing \"maybe\": invalid syntax"},
  };
  for (const auto& c : cases) {
    const Run r = Call(c.args);
    EXPECT_EQ(r.code, 1) << c.text;
    EXPECT_TRUE(
        r.err.starts_with("Error: " + c.text + "\nUsage:\n  prog echo [topic_id] <rest> [flags]\n"))
        << r.err;
    // The two newlines check the blank line that separates the usage from the repeated text.
    EXPECT_TRUE(r.err.ends_with("\n\n" + c.text + "\n")) << r.err;
    EXPECT_NE(r.err.find("      --limit int "), std::string::npos);
    EXPECT_NE(r.err.find("Global Flags:\n      --addr string "), std::string::npos);
  }
  // The action throws before it prints "ran", so nothing reaches out.
  EXPECT_EQ(Call({"echo", "fail"}).out, "");
}

TEST_F(CliCommandTest, UnknownCommand) {
  // Three routes to the same message: a first word that matches nothing, a word found after
  // skipping the value of --addr, and a word behind "--" that reaches RunRoot as a positional.
  for (const auto& args :
       {std::vector<std::string>{"nope", "x"}, std::vector<std::string>{"--addr", "a", "nope"},
        std::vector<std::string>{"--", "nope"}}) {
    const Run r = Call(args);
    EXPECT_EQ(r.code, 1);
    // Compared in full, because this error points to --help instead of printing the usage.
    EXPECT_EQ(r.err,
              "Error: unknown command \"nope\" for \"prog\"\nRun 'prog --help' for usage.\n"
              "unknown command \"nope\" for \"prog\"\n");
  }
}

TEST_F(CliCommandTest, HelpEverywhere) {
  // No arguments, only a root flag, -h, and the help command without a topic must all print the
  // root help.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--addr", "x"},
                           std::vector<std::string>{"-h"}, std::vector<std::string>{"help"}}) {
    const Run r = Call(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.starts_with("long root\n\nUsage:\n  prog [command]\n")) << r.out;
    // Names are padded to the longest, "completion" with 10 characters, so echo is followed by 6 +
    // 1 blanks.
    EXPECT_NE(r.out.find("\n  echo       echo short\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  completion "), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  // The second list has three arguments where two are allowed: help must win over the count check.
  for (const auto& args : {std::vector<std::string>{"echo", "--help"},
                           std::vector<std::string>{"echo", "a", "b", "c", "-h"},
                           std::vector<std::string>{"help", "echo"}}) {
    const Run r = Call(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.starts_with("echo long\n\nUsage:\n  prog echo [topic_id] <rest> [flags]\n"))
        << r.out;
    EXPECT_NE(r.out.find("  -h, --help "), std::string::npos);
    EXPECT_EQ(got_.args.size(), 0u);  // the action never ran
  }
  const Run c = Call({"completion", "bash"});
  EXPECT_EQ(c.code, 0);
  // The command's own flags come first, in the order declared, then the persistent ones and
  // --help.
  EXPECT_NE(c.out.find("echo) words=\" --name --limit --raw --addr --token --help\""),
            std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find("complete -F _prog_complete prog\n"), std::string::npos);
  EXPECT_EQ(Call({"completion", "zsh"}).code, 1);
}

TEST(CliCommandRulesTest, ArgumentCountsAndDecimals) {
  struct Count {
    ArgsRule rule;
    std::size_t n;
    const char* want;  // "" when accepted
  } counts[] = {
      {ArgsRule::AtMost(1), 1, ""},
      {ArgsRule::AtMost(1), 2, "accepts at most 1 arg(s), received 2"},
      {ArgsRule::AtLeast(1), 0, "requires at least 1 arg(s), only received 0"},
      {ArgsRule::AtLeast(1), 9, ""},
      {ArgsRule::Between(2, 3), 1, "accepts between 2 and 3 arg(s), received 1"},
      {ArgsRule::Between(1, 4), 4, ""},
      {ArgsRule::Any(), 100, ""},
  };
  // An accepted count leaves got empty, which matches the "" in the table.
  for (const auto& c : counts) {
    std::string got;
    try {
      c.rule.Check(c.n);
    } catch (const common::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
  struct Num {
    const char* text;
    std::int64_t value;
    const char* error;
  } nums[] = {
      {"120", 120, ""},
      {"-5", -5, ""},
      {"+7", 7, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"120x", 0, "parsing \"120x\": invalid syntax"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"+-5", 0, "parsing \"+-5\": invalid syntax"},
      {" 1", 0, "parsing \" 1\": invalid syntax"},
      {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& n : nums) {
    try {
      // Rows work both ways: if a bad text is accepted, the non-empty error fails the next check;
      // if a good one throws, its message differs from "".
      EXPECT_EQ(ParseDecimal(n.text), n.value);
      EXPECT_STREQ(n.error, "") << n.text;
    } catch (const common::Error& e) {
      EXPECT_EQ(std::string(e.what()), n.error);
    }
  }
}

}  // namespace
}  // namespace pcli::cmd
