// The page's typed method map (pendrel/frontend/src/api/methods.ts) against the binding
// table: the page may call only what the table binds, with the table's argument count,
// and every bound operation has its entry, so a renamed or re-counted operation fails
// here instead of in the window.
#include <cctype>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/app/app.h"
#include "pendrel/app/bindings.h"
#include "tests/support/test_support.h"
#include "test_paths.h"

namespace pendrel::app {
namespace {

constexpr std::size_t kNpos = std::string_view::npos;

// Operation name to argument count; `problem` says why the text could not be read.
struct MethodMap {
  std::map<std::string, std::size_t> arg_counts;
  std::string problem;
};

// The text with comments and the insides of string literals blanked out, so their
// brackets and commas do not count. Offsets stay those of the text.
std::string Blanked(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out.compare(i, 2, "//") == 0) {
      for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
    } else if (out.compare(i, 2, "/*") == 0) {
      const std::size_t end = out.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? out.size() : end + 2;
      for (; i < stop; ++i) out[i] = out[i] == '\n' ? '\n' : ' ';
      --i;
    } else if (out[i] == '\'' || out[i] == '"' || out[i] == '`') {
      const char quote = out[i];
      for (++i; i < out.size() && out[i] != quote; ++i) {
        if (out[i] == '\\' && i + 1 < out.size()) out[i++] = ' ';
        out[i] = ' ';
      }
    }
  }
  return out;
}

bool Opens(char c) { return c == '(' || c == '[' || c == '{' || c == '<'; }
// The ">" of an arrow ("=>") closes nothing.
bool Closes(std::string_view text, std::size_t i) {
  const char c = text[i];
  return c == ')' || c == ']' || c == '}' || (c == '>' && (i == 0 || text[i - 1] != '='));
}

// Index of the bracket that closes the one at `open`; npos when it is not closed.
std::size_t Closing(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (Opens(text[i])) ++depth;
    if (Closes(text, i) && --depth == 0) return i;
  }
  return kNpos;
}

bool IdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

std::size_t SkipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// The elements of a tuple's inside: commas outside nested brackets, a trailing one
// not counted.
std::size_t TupleSize(std::string_view inside) {
  std::size_t commas = 0;
  int depth = 0;
  std::size_t last = kNpos;  // the last character that is not a space
  for (std::size_t i = 0; i < inside.size(); ++i) {
    if (Opens(inside[i])) ++depth;
    if (Closes(inside, i)) --depth;
    if (depth == 0 && inside[i] == ',') ++commas;
    if (!std::isspace(static_cast<unsigned char>(inside[i]))) last = i;
  }
  if (last == kNpos) return 0;
  return inside[last] == ',' ? commas : commas + 1;
}

// Where the value of the member `key` begins in an object type's inside (top level
// only); npos when there is no such member.
std::size_t MemberValue(std::string_view inside, std::string_view key) {
  int depth = 0;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    if (Opens(inside[i])) ++depth;
    if (Closes(inside, i)) --depth;
    if (depth != 0 || inside.compare(i, key.size(), key) != 0) continue;
    if (i > 0 && IdentChar(inside[i - 1])) continue;
    const std::size_t colon = SkipSpace(inside, i + key.size());
    if (colon < inside.size() && inside[colon] == ':') return SkipSpace(inside, colon + 1);
  }
  return kNpos;
}

// Reads `interface Methods { Name: { args: [...]; result: ... }; ... }`.
MethodMap ReadMethodMap(std::string_view source) {
  const std::string text = Blanked(source);
  MethodMap map;
  const std::size_t head = text.find("interface Methods");
  const std::size_t open = head == kNpos ? kNpos : text.find('{', head);
  const std::size_t close = open == kNpos ? kNpos : Closing(text, open);
  if (close == kNpos) return {{}, "no complete `interface Methods { ... }`"};
  for (std::size_t i = SkipSpace(text, open + 1); i < close; i = SkipSpace(text, i)) {
    std::size_t end = i;
    while (end < close && IdentChar(text[end])) ++end;
    const std::string name = text.substr(i, end - i);
    const std::size_t brace = SkipSpace(text, SkipSpace(text, end) + 1);
    if (name.empty() || text[SkipSpace(text, end)] != ':' || text[brace] != '{') {
      return {{}, fmt::format("unreadable entry at \"{}\"", text.substr(i, 40))};
    }
    const std::size_t value_end = Closing(text, brace);
    if (value_end == kNpos || value_end > close) return {{}, name + ": its value is not closed"};
    const std::string_view value = std::string_view(text).substr(brace + 1, value_end - brace - 1);
    const std::size_t args = MemberValue(value, "args");
    if (args == kNpos || value[args] != '[') return {{}, name + ": no `args: [...]` tuple"};
    const std::size_t args_end = Closing(value, args);
    if (args_end == kNpos) return {{}, name + ": its args tuple is not closed"};
    if (!map.arg_counts.emplace(name, TupleSize(value.substr(args + 1, args_end - args - 1)))
             .second) {
      return {{}, name + ": listed twice"};
    }
    i = SkipSpace(text, value_end + 1);
    if (i < close && (text[i] == ';' || text[i] == ',')) ++i;
  }
  return map;
}

TEST(MethodMapTest, ReaderCountsTupleElementsWhateverTheirTypes) {
  const std::string source = R"ts(
// A comment naming NotAnEntry: { args: [x: string]; result: null }.
import type { Topic } from './types';
export interface Methods {
  None: { args: []; result: null };
  Nested: { args: [a: Record<string, string>, b: { x: number; y: string }, c: string[]]; result: Topic };
  Functions: {
    args: [
      fn: (a: number, b: string) => void,
      last: boolean,
    ];
    result: (x: number, y: number) => string;
  };
  ResultFirst: { result: 'a,b' | "c[d"; args: [text: 'x,y' /* a, b */] };
}
)ts";
  const MethodMap map = ReadMethodMap(source);
  ASSERT_EQ(map.problem, "");
  EXPECT_EQ(map.arg_counts, (std::map<std::string, std::size_t>{
                                {"None", 0}, {"Nested", 3}, {"Functions", 2}, {"ResultFirst", 1}}));

  EXPECT_NE(ReadMethodMap("export interface Other { A: { args: [] } }").problem, "");
  EXPECT_EQ(ReadMethodMap("interface Methods { A: { result: null } }").problem,
            "A: no `args: [...]` tuple");
}

// The count the table holds for a bound method, as its refusal of a wrong count says it.
std::size_t BoundArgCount(App& hub, const std::string& name) {
  constexpr std::size_t kMoreThanAnyOperationTakes = 64;
  const common::Json args(kMoreThanAnyOperationTakes, nullptr);
  const std::string error = test::ErrorOf([&] { CallBinding(hub, name, args); });
  static const std::regex kNeeds("需要 ([0-9]+) 个参数");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(error, m, kNeeds)) << name << ": " << error;
  return m.empty() ? 0 : std::stoul(m[1].str());
}

std::string Joined(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

TEST(MethodMapTest, PageMapHasEveryBindingWithItsArgumentCount) {
  const std::string source = test::ReadText(PENDREL_METHOD_MAP);
  ASSERT_FALSE(source.empty()) << "cannot read " << PENDREL_METHOD_MAP;
  const MethodMap map = ReadMethodMap(source);
  ASSERT_EQ(map.problem, "") << PENDREL_METHOD_MAP;

  auto hub = NewApp();
  std::vector<std::string> missing, miscounted;
  std::map<std::string, std::size_t> unbound = map.arg_counts;
  for (const std::string& name : BindingNames()) {
    const std::size_t bound = BoundArgCount(*hub, name);
    const auto it = map.arg_counts.find(name);
    if (it == map.arg_counts.end()) {
      missing.push_back(name);
      continue;
    }
    unbound.erase(name);
    if (it->second != bound)
      miscounted.push_back(fmt::format("{} (table {}, map {})", name, bound, it->second));
  }
  std::vector<std::string> extra;
  for (const auto& [name, count] : unbound) extra.push_back(name);
  EXPECT_TRUE(missing.empty()) << "bound but missing from the page's method map: "
                               << Joined(missing);
  EXPECT_TRUE(extra.empty()) << "in the page's method map but not bound: " << Joined(extra);
  EXPECT_TRUE(miscounted.empty()) << "argument counts differ: " << Joined(miscounted);
}

}  // namespace
}  // namespace pendrel::app
