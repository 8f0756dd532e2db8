/*
 * Checks how topics are chosen, filtered, labelled and ordered, on hand-built lists and without a
 * connection. Most tests walk a table of cases and print the inputs of a failing row. For
 * ResolveUniqueTopic the error text is stored in the same variable as the id, so one expected
 * column covers success and failure.
 */
#include "pendrel-cli/cmd/resolve.h"

#include <sstream>

#include <gtest/gtest.h>

#include "common/error.h"

namespace pcli::cmd {
namespace {

// The short id is the first eight characters, so "aaaa1111-0000" gets "aaaa1111"; an id shorter
// than that, such as "1", is its own short id.
Topic T(const std::string& id, const std::string& name, const std::string& state = "idle",
        const std::string& work_dir = "") {
  Topic t;
  t.id = id;
  t.short_id = id.substr(0, 8);
  t.name = name;
  t.session_state = state;
  t.work_dir = work_dir;
  return t;
}

// The rows follow the order of the lookup. "alp" is neither an id nor a whole name, so it becomes
// a name filter and is found inside "alpha". "proj" is contained in proj-a, proj-b and myproj,
// which makes it ambiguous. "c:/work" is contained in the normalised "c:/work/a" but not in
// "c:/other".
TEST(CliResolveTest, ChoosesOneTopicOrFails) {
  const std::vector<Topic> topics = {
      T("aaaa1111-0000", "Alpha", "idle", "C:\\Work\\a"),
      T("bbbb2222-0000", "aaaa1111", "running", "C:\\Other"),  // a name equal to a short id
      T("cccc3333-0000", "proj-a", "stopped", "/home/x/proj"),
      T("dddd4444-0000", "proj-b", "idle", "/home/y/proj"),
      T("eeee5555-0000", "myproj", "idle", "/srv/z"),
  };
  struct Case {
    std::string arg, name, path, want;  // want: an id, or the error text
  } cases[] = {
      {"aaaa1111", "", "", "aaaa1111-0000"},       // short id wins over another's name
      {"bbbb2222-0000", "", "", "bbbb2222-0000"},  // full id
      {"MyProj", "", "", "eeee5555-0000"},         // name ignoring case
      {"alp", "", "", "aaaa1111-0000"},            // the argument becomes a name filter
      {"proj", "", "", "匹配结果不唯一，请使用完整 ID 指定话题"},
      {"nothing", "alpha", "", "aaaa1111-0000"},  // --name wins over the argument
      {"", "", "c:/work", "aaaa1111-0000"},
      {"", "zzz", "", "未找到匹配的话题"},
      {"", "", "", "匹配结果不唯一，请使用完整 ID 指定话题"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    std::string got;
    try {
      got = ResolveUniqueTopic(topics, c.arg, c.name, c.path, err).id;
    } catch (const common::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.arg << "|" << c.name << "|" << c.path;
  }
  std::ostringstream none;
  // An empty list fails even with nothing to filter by.
  EXPECT_THROW(ResolveUniqueTopic({}, "", "", "", none), common::Error);
  std::ostringstream err;
  // With no argument and no filter, a list of one topic is already unique.
  EXPECT_EQ(ResolveUniqueTopic({topics[2]}, "", "", "", err).id, "cccc3333-0000");
}

// Only an exact id or short id names a topic by id: dashes alone and shorter or longer
// prefixes fall through to the name filter, which these names do not match.
TEST(CliResolveTest, IdsNameATopicOnlyWhole) {
  // Ids are compared with case, so "AAAA1111" finds nothing, although names ignore case.
  const std::vector<Topic> topics = {T("aaaa1111-0000", "Alpha"), T("bbbb2222-0000", "Beta")};
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"-", "未找到匹配的话题"},          {"--", "未找到匹配的话题"},
      {"aaaa111", "未找到匹配的话题"},    {"aaaa1111-", "未找到匹配的话题"},
      {"AAAA1111", "未找到匹配的话题"},   {"aaaa1111", "aaaa1111-0000"},
      {"aaaa1111-0000", "aaaa1111-0000"}, {"bbbb2222", "bbbb2222-0000"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    std::string got;
    try {
      got = ResolveUniqueTopic(topics, c.arg, "", "", err).id;
    } catch (const common::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.arg;
  }
}

// The name column is 20 code points plus two spaces. "proj-a" has 6, so 16 spaces follow it;
// "proj-话题" has 7, so 15 follow. The unknown state shows that the label column is not padded.
TEST(CliResolveTest, ListsCandidatesPaddedByCharacters) {
  const std::vector<Topic> topics = {T("cccc3333-0000", "proj-a", "stopped", "/p/a"),
                                     T("dddd4444-0000", "proj-话题", "weird", "/p/b")};
  std::ostringstream err;
  EXPECT_THROW(ResolveUniqueTopic(topics, "proj", "", "", err), common::Error);
  EXPECT_EQ(err.str(),
            "匹配到 2 个话题，请指定唯一 ID:\n\n"
            "  ○ 已停止  cccc3333  proj-a                /p/a\n"
            "  ? weird  dddd4444  proj-话题               /p/b\n\n");
}

// The path flag selects the matcher. "*proj" fails on "C:\\proj\\x" in both ways: the path goes on
// after "proj", so the whole-path match fails, and the literal text "*proj" does not occur in it.
TEST(CliFilterTest, NamesAndPaths) {
  struct Case {
    const char* pattern;
    const char* text;
    bool path;
    bool want;
  } cases[] = {
      {"a*", "Alpha", false, true},
      {"a*", "beta", false, false},
      {"[x", "[x", false, false},  // malformed: nothing passes, not even by containment
      {"PH", "alpha", false, true},
      {"c:/work/*", "C:\\Work\\a\\b", true, true},
      {"c:/work/*", "C:\\Other", true, false},
      {"Work\\a", "C:\\Work\\a\\src", true, true},
      {"*proj", "C:\\proj\\x", true, false},
      {"a\\\\b", "A/B", true, true},  // a doubled backslash is one separator
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.path ? PathMatch(c.pattern, c.text) : WildcardMatchText(c.pattern, c.text), c.want)
        << c.pattern << " ~ " << c.text;
  }
  // The literal holds a doubled backslash and then a single one; each becomes one slash.
  EXPECT_EQ(NormalizePath("C:\\\\A\\B"), "c:/a/b");

  Topic t = T("1", "Alpha", "idle", "/w");
  t.alias = "zeta";
  EXPECT_TRUE(FilterTopics({t}, "zeta", "").empty());  // only the name counts
  // Name and path must both pass, and the path pattern ignores case just as the name does.
  EXPECT_EQ(FilterTopics({t}, "alp*", "/W").size(), 1u);
}

TEST(CliFilterTest, StateFilters) {
  struct Case {
    const char* filter;
    std::vector<std::string> match;  // of running, idle, stopped, starting, error, ""
  } cases[] = {
      {"  Active ", {"running", "idle"}},
      {"活跃", {"running", "idle"}},
      {"ready", {"idle"}},
      {"run", {"running"}},
      {"已停止", {"stopped"}},
      {"启动", {"starting"}},
      {"Error", {"error"}},
      {"", {"running", "idle", "stopped", "starting", "error", ""}},
  };
  // Matches are collected in this order, so the expected lists above must keep it too.
  const std::vector<std::string> states = {"running", "idle", "stopped", "starting", "error", ""};
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& s : states) {
      if (MatchState(s, c.filter)) got.push_back(s);
    }
    EXPECT_EQ(got, c.match) << c.filter;
  }
}

// The ranks give idle c and e, running d, starting g and stopped b. The empty state and "x" share
// the last rank, so a and f keep their input order at the end, which makes "cedgbaf".
TEST(CliFilterTest, LabelsAndStableStateOrder) {
  EXPECT_EQ(StateLabel(""), "○ 已停止");
  EXPECT_EQ(StateLabel("starting"), "◐ 启动中");
  EXPECT_EQ(StateLabel("error"), "? error");
  std::vector<Topic> topics = {T("1", "a", ""),        T("2", "b", "stopped"), T("3", "c", "idle"),
                               T("4", "d", "running"), T("5", "e", "idle"),    T("6", "f", "x"),
                               T("7", "g", "starting")};
  SortByState(topics);
  std::string order;
  for (const auto& t : topics) order += t.name;
  EXPECT_EQ(order, "cedgbaf");
}

}  // namespace
}  // namespace pcli::cmd
