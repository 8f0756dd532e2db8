// The assistant's stream reader against a plain line split over the same bytes: 64 MiB of
// recorded chat-completion deltas (server-sent event chunks as OpenAI sends them), fed from
// memory. Each side runs 3 times, each run in a child process of its own so that its peak
// resident set is its own; the figure is the ratio of the reader's time to the split's.
//
//   build/bench/bench/chat_stream_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench/child_run.h"
#include "common/json.h"
#include "pendrel/agentchat/clients.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kWorkloadBytes = std::size_t{64} << 20;
constexpr int kRuns = 3;

// Pieces of the sizes models send: words, punctuation, CJK, code with escapes.
const char* const kPieces[] = {"Hello",
                               " world",
                               ",",
                               " the",
                               " function",
                               " returns",
                               "\n\n",
                               "```cpp\n",
                               "int main() {",
                               "\n  return 0;\n}",
                               "```",
                               " 我们",
                               "可以",
                               "使用",
                               "“引号”",
                               "\t",
                               " \"quoted\"",
                               " 42",
                               ".",
                               " ✓"};

std::string MakeWorkload() {
  std::string out;
  out.reserve(kWorkloadBytes + 1024);
  for (std::size_t i = 0; out.size() < kWorkloadBytes; ++i) {
    common::Json chunk = {
        {"id", "chatcmpl-9x8Yb2"},
        {"object", "chat.completion.chunk"},
        {"created", 1765900000 + static_cast<int>(i / 1000)},
        {"model", "gpt-4o-2024-08-06"},
        {"system_fingerprint", "fp_5f8c1a"},
        {"choices", common::Json::array({{{"index", 0},
                                          {"delta", {{"content", kPieces[i % std::size(kPieces)]}}},
                                          {"logprobs", nullptr},
                                          {"finish_reason", nullptr}}})}};
    out += "data: " + common::Dump(chunk, {-1, false}) + "\n\n";
  }
  out += "data: [DONE]\n\n";
  return out;
}

struct Outcome {
  double seconds = 0;
  std::size_t checksum = 0;  // keeps the work from being optimised away
};

// Both sides split the same way; the reader then turns each line into its delta.
template <typename OnLine>
void SplitLines(std::string_view data, OnLine&& on_line) {
  for (std::size_t start = 0; start < data.size();) {
    std::size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    on_line(data.substr(start, end - start));
    start = end + 1;
  }
}

Outcome RunSplit(const std::string& data) {
  Outcome out;
  auto t0 = Clock::now();
  SplitLines(data, [&](std::string_view line) { out.checksum += line.size(); });
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return out;
}

Outcome RunReader(const std::string& data) {
  Outcome out;
  pendrel::agentchat::StreamReader reader(
      pendrel::agentchat::StreamReader::Format::kOpenAI,
      [&](std::string_view piece) { out.checksum += piece.size(); });
  auto t0 = Clock::now();
  bool more = true;
  SplitLines(data, [&](std::string_view line) { more = more && reader.Line(line); });
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out.checksum += reader.Text().size();
  return out;
}

struct Side {
  std::vector<double> seconds;
  std::vector<long> rss_kib;
  std::size_t checksum = 0;
};

template <typename Fn>
Side Measure(Fn fn) {
  Side side;
  for (int i = 0; i < kRuns; ++i) {
    auto [result, rss] = bench::InChildProcess<Outcome>([&] { return fn(MakeWorkload()); });
    if (!result) {
      std::fprintf(stderr, "a run failed\n");
      std::exit(1);
    }
    side.seconds.push_back(result->seconds);
    side.rss_kib.push_back(rss);
    side.checksum = result->checksum;
  }
  std::sort(side.seconds.begin(), side.seconds.end());
  return side;
}

void Print(const char* name, const Side& side) {
  const double mib = static_cast<double>(kWorkloadBytes) / (1 << 20);
  std::printf("%-12s min %.3fs  median %.3fs  max %.3fs  (%.0f MiB/s median)  peak RSS %ld KiB\n",
              name, side.seconds.front(), side.seconds[kRuns / 2], side.seconds.back(),
              mib / side.seconds[kRuns / 2],
              *std::max_element(side.rss_kib.begin(), side.rss_kib.end()));
}

}  // namespace

int main() {
  std::printf("64 MiB of chat-completion deltas, %d runs per side, each in a child process\n",
              kRuns);
  Side split = Measure(RunSplit);
  Side reader = Measure(RunReader);
  Print("line split", split);
  Print("reader", reader);
  std::printf("ratio reader/split: min %.1f  median %.1f  max %.1f\n",
              reader.seconds.front() / split.seconds.front(),
              reader.seconds[kRuns / 2] / split.seconds[kRuns / 2],
              reader.seconds.back() / split.seconds.back());
  std::printf("text gathered: %zu bytes\n", reader.checksum / 2);
  return 0;
}
