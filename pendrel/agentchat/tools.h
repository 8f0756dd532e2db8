#pragma once
// The assistant's two tools: web_search (Tavily with a key, else the keyless DuckDuckGo
// instant answers) and shell_execute (a command in the topic's local work directory).
//
//   ToolBox tools;
//   ToolOutcome o = tools.executeTool(stop, work_dir, "shell_execute", {{"command", "ls"}}, cfg);
//
// ToolBox is thread-safe; each call blocks its task until the service answers, the command
// ends, its time-out passes or stop fires (a search ends within about a second, a command's
// whole process group is killed).

#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>

#include "common/http_client.h"
#include "pendrel/agentchat/types.h"

namespace pendrel::agentchat {

inline constexpr std::string_view kWebSearch = "web_search";
inline constexpr std::string_view kShellExecute = "shell_execute";

// The public services; tests point the ToolBox at a local server instead.
inline constexpr std::string_view kTavilyHost = "https://api.tavily.com";
inline constexpr std::string_view kDuckDuckGoHost = "https://api.duckduckgo.com";

// A tool's result object and its error text (empty: success).
struct ToolRun {
  common::Json result;
  std::string error;
};

// Runs command with /bin/sh -c in work_dir, which must be an existing local folder, input
// from /dev/null, in a process group of its own that is killed when the command ends, its
// time-out passes or stop fires. Outputs are capped (toolscript/collect.h). A refused work
// directory or a failed start gives exit_code -1 and an error text; the time-out or a stop
// "超时（>Ns）". timeout_s outside 1 to 120 runs with 30.
ToolRun executeShellCommand(std::stop_token stop, const std::string& work_dir,
                            const std::string& command, std::int64_t timeout_s);
// The same with another shell program (tests make the start fail with it).
ToolRun executeShellCommandWith(const std::string& shell, std::stop_token stop,
                                const std::string& work_dir, const std::string& command,
                                std::int64_t timeout_s);

class ToolBox : public Tools {
 public:
  ToolBox();

  std::vector<ToolSchema> getToolSchemas(const Config& config) const override;
  ToolOutcome executeTool(std::stop_token stop, const std::string& work_dir,
                          const std::string& name, const common::Json& args,
                          const Config& config) const override;
  std::string toolResultSnippet(const std::string& name,
                                const std::optional<common::Json>& result) const override;

  // Base addresses without the path ("/search" and "/" are added).
  void SetSearchHosts(const std::string& tavily, const std::string& duckduckgo);

  // count outside 1 to 8 searches for 5; a non-empty key selects Tavily.
  ToolRun executeWebSearch(std::stop_token stop, const std::string& query, std::int64_t count,
                           const std::string& key) const;
  ToolRun searchWithTavily(std::stop_token stop, const std::string& key, const std::string& query,
                           std::int64_t count) const;
  ToolRun searchWithDDG(std::stop_token stop, const std::string& query, std::int64_t count) const;

 private:
  // Sends req; empty, or failure followed by the cause when no response came.
  std::string Fetch(const common::http::Request& req, std::stop_token stop,
                    std::string_view failure, common::http::Response& resp) const;
  std::string TavilyHost() const;
  std::string DuckDuckGoHost() const;

  common::http::Client http_;
  mutable std::mutex mu_;  // guards the two hosts
  std::string tavily_host_;
  std::string ddg_host_;
};

}  // namespace pendrel::agentchat
