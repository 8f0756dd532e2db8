/*
 * Turns an argument list into one command's action, a help text or an error report. RunCommandLine
 * adds the built-in commands, looks for the command word and cuts it out, so that flags on both
 * sides of it go through a single ParseFlags pass in RunChosen. With no word, RunRoot parses the
 * root's flags and prints the root help. For a chosen command, bad flags, wrong argument counts
 * and a failing action all travel as exceptions to the handler in RunCommandLine, where Fail turns
 * them into text and exit code 1. Flag values stay text: SetValue checks them on the way in,
 * Invocation converts them on reading.
 */
#include "pendrel-cli/cmd/command.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/error.h"
#include "common/gofmt.h"

namespace pcli::cmd {
namespace {

// WithHelp declares a flag of this name, and SetValue diverts it into Parsed::help instead of the
// value map.
constexpr const char* kHelpFlag = "help";

// What the flag parser found in one command's arguments.
struct Parsed {
  // Seeded with each declared flag's default, so a lookup of a declared flag finds an entry even
  // when the user left the flag out.
  std::map<std::string, std::string> values;
  std::vector<std::string> positionals;
  bool help = false;
};

// The result points into flags and is valid only while that vector lives unchanged. The first
// match wins; RunChosen lists a command's own flags before the persistent ones.
const Flag* FindFlag(const std::vector<Flag>& flags, std::string_view name) {
  for (const auto& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// nullopt separates unreadable text from a real false. Just these spellings count: "yes" or "tRUE"
// gives nullopt.
std::optional<bool> ParseBool(std::string_view s) {
  static const std::set<std::string_view> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string_view> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  if (kTrue.count(s)) return true;
  if (kFalse.count(s)) return false;
  return std::nullopt;
}

}  // namespace

std::int64_t ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  // from_chars accepts a leading '-' but not '+', so the plus is cut off here. The error texts
  // still quote the uncut s.
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  std::int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v);
  // Without the second test "+-5" would pass as -5, since from_chars sees only "-5" once the plus
  // is gone. The empty test comes first so that front() is not called on the nothing left of "+".
  if (digits.empty() || (plus && digits.front() == '-')) ec = std::errc::invalid_argument;
  if (ec == std::errc::result_out_of_range) {
    throw common::Error(fmt::format("parsing {}: value out of range", common::Quote(s)));
  }
  // from_chars stops at the first character that does not fit: "120x" yields 120 with ptr on the
  // 'x', so success also requires that ptr reached the end.
  if (ec != std::errc() || ptr != end) {
    throw common::Error(fmt::format("parsing {}: invalid syntax", common::Quote(s)));
  }
  return v;
}

namespace {

// Validates by kind but stores the text unchanged. A wrong value therefore fails during parsing,
// before the action runs, and not at the first Invocation::Int.
void SetValue(Parsed& p, const Flag& f, const std::string& value) {
  if (f.name == kHelpFlag) {
    auto b = ParseBool(value);
    if (!b)
      throw common::Error(
          fmt::format("invalid argument {} for \"--help\" flag", common::Quote(value)));
    p.help = *b;
    return;
  }
  // The inner errors know only the text; the handler wraps them with the flag's name, e.g. invalid
  // argument "x" for "--limit" flag: parsing "x": invalid syntax.
  try {
    // Called just for its exception; the number is parsed again when the action asks for it.
    if (f.kind == FlagKind::kInt) ParseDecimal(value);
    if (f.kind == FlagKind::kBool && !ParseBool(value)) {
      throw common::Error(fmt::format("parsing {}: invalid syntax", common::Quote(value)));
    }
  } catch (const common::Error& e) {
    throw common::Error(fmt::format("invalid argument {} for {} flag: {}", common::Quote(value),
                                    common::Quote("--" + f.name), e.what()));
  }
  // Overwrites the default or an earlier occurrence, so the last of several equal flags counts.
  p.values[f.name] = value;
}

// One "--name[=value]" at args[i]; may take args[i+1] as the value.
void ParseLong(const std::vector<Flag>& flags, const std::vector<std::string>& args, std::size_t& i,
               Parsed& p) {
  const std::string body = args[i].substr(2);
  const auto eq = body.find('=');
  // Splits at the first '=' only: "--name=a=b" gives name "name" and value "a=b". With no '=', eq
  // is npos and substr returns the whole body.
  const std::string name = body.substr(0, eq);
  const Flag* f = FindFlag(flags, name);
  if (f == nullptr) throw common::Error("unknown flag: --" + name);
  if (eq != std::string::npos) {
    SetValue(p, *f, body.substr(eq + 1));
  } else if (f->kind == FlagKind::kBool) {
    // A bool flag never takes the next argument: in "--raw false" the word "false" stays a
    // positional.
    SetValue(p, *f, "true");
  } else if (i + 1 < args.size()) {
    // Advancing the caller's i keeps the value from being parsed again as an argument. The next
    // argument is taken whatever it looks like, so "--limit -3" sets -3.
    SetValue(p, *f, args[++i]);
  } else {
    throw common::Error("flag needs an argument: --" + name);
  }
}

Parsed ParseFlags(const std::vector<Flag>& flags, const std::vector<std::string>& args) {
  Parsed p;
  // Defaults go in before any argument is read, so that parsed values replace them.
  for (const auto& f : flags) p.values[f.name] = f.default_value;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      p.positionals.insert(p.positionals.end(), args.begin() + i + 1, args.end());
      break;
    }
    // "--" was handled above, and the size test guarantees ParseLong a body of at least one
    // character. A lone "-" matches neither flag branch and becomes a positional.
    if (a.size() > 2 && a.starts_with("--")) {
      ParseLong(flags, args, i, p);
    } else if (a.size() > 1 && a[0] == '-') {
      // Shorthand flags: only -h exists.
      for (std::size_t k = 1; k < a.size(); ++k) {
        // Letters may be clustered: "-hh" asks for help, "-hx" fails on the x.
        if (a[k] != 'h') {
          throw common::Error(fmt::format("unknown shorthand flag: '{}' in {}", a[k], a));
        }
        p.help = true;
      }
    } else {
      p.positionals.push_back(a);
    }
  }
  return p;
}

// Index of the sub-command's name: the first argument that is neither a flag nor the
// value of one of the root's flags, before "--".
std::optional<std::size_t> FindCommandWord(const Program& program,
                                           const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return std::nullopt;
    if (a.size() > 2 && a.starts_with("--")) {
      const std::string name = a.substr(2);
      const Flag* f = FindFlag(program.persistent, name);
      // The command is not known yet, so neither are its flags. An unknown name is assumed to take
      // a value, which lets "--name n echo" find echo rather than n.
      const bool takes_value = name != kHelpFlag && (f == nullptr || f->kind != FlagKind::kBool);
      // "--name=n" carries its value in the same argument, so nothing after it may be skipped.
      if (name.find('=') == std::string::npos && takes_value) ++i;
    } else if (a.size() > 1 && a[0] == '-') {
      // Same assumption for an unknown two-character shorthand. The skip only affects the search;
      // ParseFlags rejects the flag later.
      if (a.size() == 2 && a[1] != 'h') ++i;
    } else {
      return i;
    }
  }
  return std::nullopt;
}

// Takes the flags by value, so the Program or Command they come from does not gain the help entry.
std::vector<Flag> WithHelp(std::vector<Flag> flags, const std::string& name) {
  flags.push_back({kHelpFlag, FlagKind::kBool, "help for " + name, "false"});
  return flags;
}

// Works on a copy because it sorts by name. The first loop builds the left column and finds its
// width, the second pads to it.
std::string FlagUsages(std::vector<Flag> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag& a, const Flag& b) { return a.name < b.name; });
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t width = 0;
  for (const auto& f : flags) {
    // Both prefixes put the "--" in the same column, six characters in.
    std::string left = f.name == kHelpFlag ? "  -h, --help" : "      --" + f.name;
    if (f.kind == FlagKind::kText) left += " string";
    if (f.kind == FlagKind::kInt) left += " int";
    std::string help = f.help;
    // Among non-zero defaults, only those of int flags are shown: "--limit" with "20" gets
    // "(default 20)".
    if (f.kind == FlagKind::kInt && f.default_value != "0")
      help += " (default " + f.default_value + ")";
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(help));
  }
  std::string out;
  for (const auto& [left, help] : lines) {
    // Three blanks follow the widest entry. With "      --name string" (19) as the widest, "
    // --limit int" (17) is followed by 5.
    out += left + std::string(width - left.size() + 3, ' ') + help + "\n";
  }
  return out;
}

// What Usage needs to know about a command or the root. An empty inherited list drops the "Global
// Flags" section.
struct Target {
  std::string path;  // "pendrel-cli send"
  std::string use_line;
  std::vector<Flag> local;
  std::vector<Flag> inherited;
};

// A null sub_commands selects the form for a single command with its use line; otherwise the root
// form with the command list and the closing hint is written.
std::string Usage(const Target& t, const std::vector<Command>* sub_commands) {
  std::string out = "Usage:\n";
  if (sub_commands == nullptr) out += "  " + t.use_line + "\n";
  if (sub_commands != nullptr) {
    out += "  " + t.path + " [command]\n\nAvailable Commands:\n";
    std::size_t width = 0;
    for (const auto& c : *sub_commands) width = std::max(width, c.Name().size());
    for (const auto& c : *sub_commands) {
      out += "  " + c.Name() + std::string(width - c.Name().size() + 1, ' ') + c.short_help + "\n";
    }
  }
  out += "\nFlags:\n" + FlagUsages(t.local);
  if (!t.inherited.empty()) out += "\nGlobal Flags:\n" + FlagUsages(t.inherited);
  if (sub_commands != nullptr) {
    out += "\nUse \"" + t.path + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

// The long text replaces the short one; with both empty the usage stands alone, without leading
// blank lines.
std::string Help(const std::string& long_help, const std::string& short_help,
                 const std::string& usage) {
  const std::string& text = long_help.empty() ? short_help : long_help;
  return text.empty() ? usage : text + "\n\n" + usage;
}

// A bash script completing the sub-command names and each command's flags.
std::string CompletionScript(const Program& program, const std::vector<Command>& commands) {
  // Each name comes with a blank in front, so the lists below can be joined without separators;
  // substr(1) later drops the blank where globals stands first.
  auto flag_words = [](const std::vector<Flag>& flags) {
    std::string w;
    for (const auto& f : flags) w += " --" + f.name;
    return w;
  };
  const std::string globals = flag_words(program.persistent) + " --help";
  std::string names;
  for (const auto& c : commands) names += (names.empty() ? "" : " ") + c.Name();
  // The empty pattern matches while no command word has been typed yet, and offers the command
  // names together with the global flags.
  std::string cases = "    \"\") words=\"" + names + globals + "\" ;;\n";
  for (const auto& c : commands) {
    cases += "    " + c.Name() + ") words=\"" + flag_words(c.flags) + globals + "\" ;;\n";
  }
  std::string fname = "_" + program.name + "_complete";
  // The function name gets underscores, so "pendrel-cli" becomes _pendrel_cli_complete, while
  // "complete -F" still registers the program's real name.
  std::replace(fname.begin(), fname.end(), '-', '_');
  // The shell loop scans the words between the program name and the cursor and takes the first one
  // without a dash as the command.
  return "# bash completion for " + program.name + "\n" + fname + "() {\n" +
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmd=\"\" w words\n" +
         "  for w in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n" +
         "    case \"$w\" in -*) ;; *) cmd=\"$w\"; break ;; esac\n  done\n" +
         "  case \"$cmd\" in\n" + cases + "    *) words=\"" + globals.substr(1) + "\" ;;\n" +
         "  esac\n  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n}\n" + "complete -F " +
         fname + " " + program.name + "\n";
}

// Persistent flags go to inherited, not local, so a command's usage lists them under their own
// heading.
Target TargetOf(const Program& program, const Command& c) {
  Target t;
  t.path = program.name + " " + c.Name();
  t.use_line = program.name + " " + c.use + " [flags]";
  t.local = WithHelp(c.flags, c.Name());
  t.inherited = program.persistent;
  return t;
}

// For the root the persistent flags are its own, hence local, and inherited stays empty.
std::string RootUsage(const Program& program, const std::vector<Command>& all) {
  Target t{program.name, program.name, WithHelp(program.persistent, program.name), {}};
  return Usage(t, &all);
}

// The program's commands and the built-in help and completion, sorted by name.
std::vector<Command> AllCommands(const Program& program, const std::vector<Command>& own) {
  // The two built-ins carry a null run, so RunChosen must recognise them by name before it reaches
  // the call of run.
  std::vector<Command> all = own;
  Command help{"help [command]",
               "Help about any command",
               "Help provides help for any command in the application.\nSimply type " +
                   program.name + " help [path to command] for full details.",
               ArgsRule::Any(),
               {},
               nullptr};
  Command completion{
      "completion [bash]",
      "生成 shell 自动补全脚本",
      "生成 bash 自动补全脚本，例如:\n  source <(" + program.name + " completion bash)",
      ArgsRule::AtMost(1),
      {},
      nullptr};
  all.push_back(std::move(help));
  all.push_back(std::move(completion));
  std::sort(all.begin(), all.end(),
            [](const Command& a, const Command& b) { return a.Name() < b.Name(); });
  return all;
}

// usage ends in a newline, so the extra one leaves a blank line before the repeated text.
int Fail(std::ostream& err, const std::string& text, const std::string& usage) {
  err << "Error: " << text << "\n" << usage << "\n" << text << "\n";
  err.flush();
  return 1;
}

// Only args[0] is looked up. An unknown topic is reported on out with the root usage and still
// gives exit code 0.
int RunHelp(const Program& program, const std::vector<Command>& all,
            const std::vector<std::string>& args, std::ostream& out) {
  const std::string root_help =
      Help(program.long_help, program.short_help, RootUsage(program, all));
  if (args.empty()) {
    out << root_help;
    return 0;
  }
  for (const auto& c : all) {
    if (c.Name() == args[0]) {
      out << Help(c.long_help, c.short_help, Usage(TargetOf(program, c), nullptr));
      return 0;
    }
  }
  out << "Unknown help topic " << common::Quote(args[0]) << "\n" << RootUsage(program, all);
  return 0;
}

int UnknownCommand(const Program& program, const std::string& word, std::ostream& err) {
  const std::string text =
      fmt::format("unknown command {} for {}", common::Quote(word), common::Quote(program.name));
  err << "Error: " << text << "\nRun '" << program.name << " --help' for usage.\n" << text << "\n";
  return 1;
}

// No sub-command: only the root's flags; the root's help is its action.
int RunRoot(const Program& program, const std::vector<Command>& all,
            const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string usage = RootUsage(program, all);
  try {
    const Parsed p = ParseFlags(WithHelp(program.persistent, program.name), args);
    // FindCommandWord found no word, so a positional here must stand after "--", as in "prog --
    // nope".
    if (!p.positionals.empty()) return UnknownCommand(program, p.positionals[0], err);
  } catch (const common::Error& e) {
    return Fail(err, e.what(), usage);
  }
  // p.help needs no test: with or without -h, the root prints its help.
  out << Help(program.long_help, program.short_help, usage);
  return 0;
}

// Parses the chosen command's flags, checks its arguments and runs it (throws).
int RunChosen(const Program& program, const std::vector<Command>& own,
              const std::vector<Command>& all, const Command& chosen,
              const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const Target target = TargetOf(program, chosen);
  std::vector<Flag> flags = target.local;
  flags.insert(flags.end(), program.persistent.begin(), program.persistent.end());
  Parsed p = ParseFlags(flags, args);
  // Tested before the argument count, so "echo a b c -h" shows help although echo may accept fewer
  // arguments. Flag errors still come first, because ParseFlags has already thrown.
  if (p.help) {
    out << Help(chosen.long_help, chosen.short_help, Usage(target, nullptr));
    return 0;
  }
  chosen.args.Check(p.positionals.size());
  if (chosen.Name() == "help") return RunHelp(program, all, p.positionals, out);
  if (chosen.Name() == "completion") {
    // With no shell named, the bash script is printed.
    if (!p.positionals.empty() && p.positionals[0] != "bash") {
      throw common::Error("unsupported shell " + common::Quote(p.positionals[0]));
    }
    // Gets own, not all, so the script offers the caller's commands without the two built-ins.
    out << CompletionScript(program, own);
    return 0;
  }
  Invocation inv;
  // These copies must be made before values is moved out below. operator[] yields an empty string
  // if the program declares no such flag.
  inv.addr = p.values["addr"];
  inv.token = p.values["token"];
  inv.args = std::move(p.positionals);
  inv.values = std::move(p.values);
  inv.out = &out;
  inv.err = &err;
  // The action returns nothing; it reports failure by throwing.
  chosen.run(inv);
  return 0;
}

}  // namespace

void ArgsRule::Check(std::size_t received) const {
  // Signed on purpose: compared as size_t, a max of -1 would become a huge number. Any() has max
  // -1 and min 0 and passes all three tests; a range starting at 0 is reported as "at most".
  const auto n = static_cast<long long>(received);
  if (max >= 0 && min > 0 && (n < min || n > max)) {
    throw common::Error(fmt::format("accepts between {} and {} arg(s), received {}", min, max, n));
  }
  if (max >= 0 && min == 0 && n > max) {
    throw common::Error(fmt::format("accepts at most {} arg(s), received {}", max, n));
  }
  if (max < 0 && n < min) {
    throw common::Error(fmt::format("requires at least {} arg(s), only received {}", min, n));
  }
}

// at() throws std::out_of_range for a flag the command does not declare. The reference lives as
// long as the entry in values.
const std::string& Invocation::Text(const std::string& flag) const { return values.at(flag); }

// Values given by the user were checked in SetValue, but defaults were not, so a non-numeric
// default throws here.
std::int64_t Invocation::Int(const std::string& flag) const {
  return ParseDecimal(values.at(flag));
}

bool Invocation::Bool(const std::string& flag) const {
  return ParseBool(values.at(flag)).value_or(false);
}

// When use has no blank, find returns npos and the whole text is the name.
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

int RunCommandLine(const Program& program, const std::vector<Command>& commands,
                   const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  const std::vector<Command> all = AllCommands(program, commands);
  // Drops the program name; an empty argv is allowed and acts like a call without arguments.
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  const auto word = FindCommandWord(program, args);
  if (!word) return RunRoot(program, all, args, out, err);
  const auto chosen = std::find_if(all.begin(), all.end(),
                                   [&](const Command& c) { return c.Name() == args[*word]; });
  if (chosen == all.end()) return UnknownCommand(program, args[*word], err);
  // Joins the flags before and after the word: "--addr x echo a" becomes "--addr x a". From here
  // on *word no longer indexes the command's name.
  args.erase(args.begin() + static_cast<std::ptrdiff_t>(*word));
  int code = 0;
  try {
    code = RunChosen(program, commands, all, *chosen, args, out, err);
  } catch (const std::exception& e) {
    // Pushes out what the action has already printed before the error is written.
    out.flush();
    return Fail(err, e.what(), Usage(TargetOf(program, *chosen), nullptr));
  }
  out.flush();
  return code;
}

}  // namespace pcli::cmd
