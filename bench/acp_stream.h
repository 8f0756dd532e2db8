#pragma once
// The agent stream of the agent-protocol benchmarks and their reporting helpers.
//
// The stream is one long turn of "session/update" lines as a busy coding agent writes
// them: answer chunks and thoughts between tool calls, each call announced once and then
// updated many times while it runs (two calls overlap), and a plan update now and then.
// Every call id is new, so the turn grows to thousands of tool items and a lookup that
// walks the turn shows.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/child_run.h"
#include "pendrel/acp/client.h"
#include "pendrel/acp/conversation.h"

namespace bench {

inline constexpr int kCycleLines = 24;      // lines per tool call
inline constexpr int kPlanEveryCycles = 8;  // a plan update every so many calls

inline std::string UpdateLine(const nlohmann::json& update) {
  nlohmann::json line = {{"jsonrpc", "2.0"},
                         {"method", "session/update"},
                         {"params", {{"sessionId", "bench-1"}, {"update", update}}}};
  return line.dump() + "\n";
}

inline std::string CallId(int call) { return "toolu_" + std::to_string(1000000 + call); }

inline nlohmann::json ToolUpdate(int call, const char* status, const std::string& text) {
  return {{"sessionUpdate", "tool_call_update"},
          {"toolCallId", CallId(call)},
          {"status", status},
          {"content",
           {{{"type", "content"}, {"content", {{"type", "text"}, {"text", text}}}}}}};
}

inline nlohmann::json Chunk(const char* kind, const std::string& text) {
  return {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
}

inline nlohmann::json Plan(int call) {
  nlohmann::json entries = nlohmann::json::array();
  for (int e = 0; e < 5; ++e) {
    entries.push_back({{"content", "Step " + std::to_string(e) + " of the plan for call " +
                                       std::to_string(call)},
                       {"priority", "medium"},
                       {"status", e < 2 ? "completed" : "pending"}});
  }
  return {{"sessionUpdate", "plan_update"}, {"plan", {{"entries", entries}}}};
}

// Line i of the stream. Call c is announced at the start of its cycle and updated all
// through it; it completes in the middle of the next cycle, updated there until then.
// The other lines are answer chunks, and a thought or a plan at the end of the cycle.
inline std::string StreamLine(int i) {
  const int call = i / kCycleLines;
  const int at = i % kCycleLines;
  const std::string n = std::to_string(i);
  constexpr int kPreviousEnds = kCycleLines / 2;
  if (at == 0) {
    return UpdateLine({{"sessionUpdate", "tool_call"},
                       {"toolCallId", CallId(call)},
                       {"title", "Run make -C build test_" + std::to_string(call)},
                       {"kind", "execute"},
                       {"status", "pending"},
                       {"rawInput", {{"command", "make -C build test_" + std::to_string(call)}}}});
  }
  if (at == kPreviousEnds && call > 0) return UpdateLine(ToolUpdate(call - 1, "completed", "exit 0"));
  if (at == kCycleLines - 1) {
    return call % kPlanEveryCycles == 0
               ? UpdateLine(Plan(call))
               : UpdateLine(Chunk("agent_thought_chunk", "Considering the output of " + n));
  }
  if (at % 3 == 1) {
    return UpdateLine(ToolUpdate(call, "in_progress", "[" + n + "] compiling unit " + n + ".o"));
  }
  if (at % 3 == 2 && at < kPreviousEnds && call > 0) {
    return UpdateLine(ToolUpdate(call - 1, "in_progress", "[" + n + "] linking"));
  }
  return UpdateLine(
      Chunk("agent_message_chunk", "chunk " + n + " of a streamed answer, 中文 mixed in. "));
}

// A tool event into the conversation as the hub applies it: the decoded update when the
// client handed it on, else the text.
inline void ApplyTool(pendrel::acp::Conversation& conv, const pendrel::acp::EventData& data) {
  if (data.Value() != nullptr) {
    conv.HandleDecodedToolUpdate(*data.Value());
  } else {
    conv.HandleToolUpdate(data.Text());
  }
}

inline std::vector<std::string> StreamLines(int n) {
  std::vector<std::string> lines;
  lines.reserve(n);
  for (int i = 0; i < n; ++i) lines.push_back(StreamLine(i));
  return lines;
}

// One measured run in a child process of its own, so that each side's peak RSS is its
// own: seconds (negative on failure) and the child's peak RSS in KiB.
struct Run {
  double secs = -1;
  long peak_kib = 0;
};

inline Run InChild(const std::function<double()>& body) {
  auto [secs, peak] = InChildProcess<double>(body);
  return {secs.value_or(-1), peak};
}

// Prints "label: min/median/max s (lines/s at the median), peak RSS" over the runs and
// returns the median seconds.
inline double Report(const char* label, std::vector<Run> runs, int lines) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.secs < b.secs; });
  const Run& median = runs[runs.size() / 2];
  long peak = 0;
  for (const Run& r : runs) peak = std::max(peak, r.peak_kib);
  std::printf("%-28s min %.3f  median %.3f  max %.3f s  (%.0f lines/s)  peak RSS %ld KiB\n",
              label, runs.front().secs, median.secs, runs.back().secs, lines / median.secs, peak);
  return median.secs;
}

}  // namespace bench
