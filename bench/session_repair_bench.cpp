// Cost of repairing a 100 MiB Claude Code session file against the least such a repair
// must cost: reading the file, parsing and re-encoding each line with nlohmann alone,
// and writing the result. Three runs each, in the same process; min/median/max printed.
//
//   FixSessionThinking  the hub's repair (find the file, back it up, clean, replace)
//   NlohmannLines       read, json::parse + dump of every line, write

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "pendrel/session/claude_repair.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = std::size_t{100} << 20;
constexpr char kId[] = "5f0c8a2e-3b1d-4e6f-9a7b-2c4d6e8f0a1b";

// Records shaped like Claude Code's: user and assistant turns with text, tool use,
// thinking with signatures, and now and then a screenshot.
std::string MakeSession() {
  std::string out;
  const std::string text(600, 'x');
  const std::string image(256 * 1024, 'A');
  for (int i = 0; out.size() < kFileBytes; ++i) {
    out += fmt::format(
        R"({{"parentUuid":"p{}","isSidechain":false,"userType":"external","cwd":"/home/u/proj",)"
        R"("sessionId":"{}","version":"2.1.328","type":"assistant","uuid":"u{}",)"
        R"("timestamp":"2026-12-17T10:00:00.000Z","message":{{"id":"msg_{}","type":"message",)"
        R"("role":"assistant","model":"claude-x","content":[{{"type":"thinking","thinking":"{}",)"
        R"("signature":"EqQBCkYIBRgCKkD{}"}},{{"type":"text","text":"{}"}},)"
        R"({{"type":"tool_use","id":"toolu_{}","name":"Read","input":{{"file_path":"/a/b.cpp"}}}}],)"
        R"("usage":{{"input_tokens":1234,"output_tokens":567}}}}}})"
        "\n",
        i, kId, i, i, text, i, text, i);
    if (i % 400 == 0) {
      out += fmt::format(
          R"({{"type":"user","message":{{"role":"user","content":[{{"type":"image","source":)"
          R"({{"type":"base64","media_type":"image/png","data":"{}"}}}}]}},"uuid":"img{}"}})"
          "\n",
          image, i);
    }
  }
  return out;
}

void NlohmannLines(const fs::path& file) {
  const std::string content = common::ReadFile(file);
  std::string out;
  out.reserve(content.size());
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const std::string_view line(content.data() + start, end - start);
    if (!line.empty()) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      out += j.is_discarded() ? std::string(line) : j.dump();
    }
    if (end < content.size()) out.push_back('\n');
    start = end + 1;
  }
  common::WriteFileAtomic(file.string() + ".out", out);
}

// prepare runs before each timed run, outside the time.
template <typename Prep, typename Fn>
std::vector<double> Time(int runs, Prep prepare, Fn fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    prepare();
    const auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

void Print(const char* name, const std::vector<double>& ms) {
  std::printf("%-20s min %8.1f ms  median %8.1f ms  max %8.1f ms\n", name, ms.front(),
              ms[ms.size() / 2], ms.back());
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / fmt::format("pn-repair-bench-{}", ::getpid());
  const fs::path file = root / ".claude" / "projects" / "-home-u-proj" / (std::string(kId) + ".jsonl");
  fs::create_directories(file.parent_path());
  const std::string session = MakeSession();
  std::printf("session file: %.1f MiB\n", static_cast<double>(session.size()) / (1 << 20));
  common::WriteFileAtomic(file, session);
  auto restore = [&] { common::WriteFileAtomic(file, session); };
  const auto repair = Time(3, restore, [&] {
    (void)pendrel::session::RepairClaudeSession(pendrel::session::RepairKind::kThinking, kId, root);
  });
  const auto baseline = Time(3, restore, [&] { NlohmannLines(file); });
  Print("FixSessionThinking", repair);
  Print("NlohmannLines", baseline);
  std::printf("ratio of medians: %.2f\n", repair[1] / baseline[1]);
  fs::remove_all(root);
  return 0;
}
