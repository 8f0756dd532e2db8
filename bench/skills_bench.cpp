// Cost of listing a topic's skills (ListSkillsForTopic: 300 global skills, whose files the
// store reads back, and 300 project skills read from the work folder) against a plain
// loop that reads the same 600 files, in the same run. Prints min/median/max of each and
// the ratio of the medians.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fileio.h"
#include "pendrel/app/app.h"
#include "pendrel/skillstore/skillstore.h"
#include "pendrel/topic/store.h"

namespace {

namespace fs = std::filesystem;
constexpr int kSkills = 300;
constexpr int kRounds = 50;
constexpr int kRuns = 3;

std::string Text(int i) {
  std::string s = fmt::format("# 技能 {}\n\n", i);
  while (s.size() < 1500) s += "请审查上面的改动，逐条列出问题并给出修复建议。\n";
  return s;
}

template <typename F>
double MillisPerRound(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

void Print(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-22s min %.3f ms  median %.3f ms  max %.3f ms\n", name, v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/pendrel-skills-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ::setenv("APPDATA", (root / "appdata").c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("TMPDIR", root.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("USERPROFILE");
  const fs::path data = root / "appdata" / "Pendrel";
  fs::create_directories(data);
  std::ofstream(data / "settings.json") << "{\"bridgePort\": " << (20000 + ::getpid() % 20000) << "}";
  const fs::path work = root / "work";
  fs::create_directories(work / ".pendrel" / "skills");
  for (int i = 0; i < kSkills; ++i) {
    std::ofstream(work / ".pendrel" / "skills" / fmt::format("project-{:03}.md", i)) << Text(i);
  }

  auto hub = pendrel::app::NewApp();
  hub->SetHeadless();
  hub->Startup(nullptr);
  std::vector<pendrel::skillstore::Skill> skills;
  for (int i = 0; i < kSkills; ++i) {
    skills.push_back({.id = fmt::format("g{:03}", i), .name = fmt::format("全局 {}", i), .content = Text(i), .order = i});
  }
  hub->SkillStore()->ReplaceAll(skills);
  auto topic = hub->TopicStore()->Create("bench", "", work.string(), "claude-code", "", "", "", "acp");

  std::vector<fs::path> files;
  for (const auto& s : hub->SkillStore()->List()) files.push_back(hub->SkillStore()->GlobalFilePath(s));
  for (int i = 0; i < kSkills; ++i) files.push_back(work / ".pendrel" / "skills" / fmt::format("project-{:03}.md", i));

  std::vector<double> listing, plain;
  std::size_t sink = 0;
  for (int run = 0; run < kRuns; ++run) {
    listing.push_back(MillisPerRound([&] { sink += hub->ListSkillsForTopic(topic->id).size(); }));
    plain.push_back(MillisPerRound([&] {
      for (const auto& f : files) sink += common::ReadFile(f).size();
    }));
  }
  hub->Shutdown();
  Print("ListSkillsForTopic", listing);
  Print("plain read loop", plain);
  std::sort(listing.begin(), listing.end());
  std::sort(plain.begin(), plain.end());
  std::printf("ratio of medians: %.2f (%zu files, sink %zu)\n", listing[kRuns / 2] / plain[kRuns / 2], files.size(), sink);
  fs::remove_all(root);
  return 0;
}
