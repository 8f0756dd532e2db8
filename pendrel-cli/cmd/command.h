#pragma once
// The command-line framework of pendrel-cli: one descriptor per sub-command (use line,
// help texts, argument rule, flags, action), the persistent flags --addr and --token,
// generated help and usage, and the exit-code rule. Flags follow the GNU long form:
// "--name value", "--name=value", bool flags alone or "--raw=false", "--" ends the flags;
// any other "-x" is a shorthand flag, and only "-h" exists (so "-5" before "--" fails).
//
//   Command c{"cancel [topic_id]", "取消...", "", ArgsRule::AtMost(1), {NameFlag()}, Run};
//   return RunCommandLine(root, table, argv, std::cout, std::cerr);

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pcli::cmd {

enum class FlagKind { kText, kInt, kBool };

struct Flag {
  std::string name;  // without the dashes
  FlagKind kind = FlagKind::kText;
  std::string help;
  std::string default_value;  // in text form: "" for texts, "20" for ints, "false" for bools
};

// How many positional arguments a command takes, with the parser's texts.
struct ArgsRule {
  int min = 0;
  int max = -1;  // -1: no upper bound
  static ArgsRule Any() { return {0, -1}; }
  static ArgsRule AtMost(int n) { return {0, n}; }
  static ArgsRule AtLeast(int n) { return {n, -1}; }
  static ArgsRule Between(int lo, int hi) { return {lo, hi}; }
  // Throws common::Error with "accepts at most %d arg(s), received %d" and its kin.
  void Check(std::size_t received) const;
};

// What an action gets: the parsed flags and arguments, and the two output streams.
struct Invocation {
  std::string addr;   // --addr, empty when not given
  std::string token;  // --token, empty when not given
  std::vector<std::string> args;
  std::map<std::string, std::string> values;  // every flag of the command, defaults filled
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;

  const std::string& Text(const std::string& flag) const;
  std::int64_t Int(const std::string& flag) const;
  bool Bool(const std::string& flag) const;
};

struct Command {
  std::string use;  // "send [topic_id] <message>"; the first word is the name
  std::string short_help;
  std::string long_help;  // shown by --help in place of the short one when not empty
  ArgsRule args;
  std::vector<Flag> flags;
  std::function<void(Invocation&)> run;  // throws common::Error

  std::string Name() const;
};

// Root description: name and help texts of the program.
struct Program {
  std::string name;
  std::string short_help;
  std::string long_help;
  std::vector<Flag> persistent;  // --addr, --token
};

// A decimal integer with an optional sign, in the 64-bit range. Throws common::Error
// "parsing \"<text>\": invalid syntax" or "... value out of range".
std::int64_t ParseDecimal(std::string_view text);

// Parses argv (argv[0] is the program) and runs the chosen command. Returns the exit
// code: 0 on success or help, 1 after writing "Error: <text>", the usage and the text
// once more to err.
int RunCommandLine(const Program& program, const std::vector<Command>& commands,
                   const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace pcli::cmd
