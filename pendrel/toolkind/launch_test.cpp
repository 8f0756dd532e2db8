/*
 * Tests launch plans as data: a built-in tool and a fixed topic and provider go through
 * PlanLaunch, and the result is compared as lines of text. The big table pins the full plan of the
 * built-in tools in a terminal and over the agent protocol. The smaller tests change one input at
 * a time to show resuming, the order in which variables override each other, remote topics, the
 * logged form and the refusals. Only the last test writes files, in a private home folder.
 */
#include "pendrel/toolkind/launch.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "pendrel/settings/builtin.h"
#include "tests/support/test_support.h"

namespace pendrel::toolkind {
namespace {

using test::ErrorOf;

// Looks a tool up in the real built-in settings, so a changed default there shows up in these
// tests. An unknown id throws, which fails the calling test instead of planning with an empty
// tool.
const settings::CLITool& Builtin(std::string_view id) {
  for (const auto& t : settings::BuiltinTools()) {
    if (t.ID == id) return t;
  }
  throw common::Error("no built-in tool " + std::string(id));
}

// A provider "p1" with two models on OpenAI- and Anthropic-style hosts.
ProviderValues Provider(std::string api_type = "openai") {
  ProviderValues p;
  // The two hosts differ so that a plan shows which one was picked. No Responses host is set,
  // which the refusal tests depend on.
  p.openai_host = "https://o.example/v1";
  p.anthropic_host = "https://a.example";
  p.api_key = "sk-1";
  // Written by hand in the form ReadProvider gives for the two models below; the two must be kept
  // in step.
  p.model_ids = "m1,m2";
  p.api_type = std::move(api_type);
  p.provider.found = true;
  p.provider.provider.ID = "p1";
  // The spaces are deliberate: the Codex rows expect the name "Prov", so they also prove that it
  // is trimmed.
  p.provider.provider.Name = " Prov ";
  p.provider.models.resize(2);
  p.provider.models[0].ID = "m1";
  p.provider.models[1].ID = "m2";
  return p;
}

// Builds the input of a local topic with model "m1", provider "p1" and no saved session. Tests
// take this and then alter the field they are about.
LaunchInput Input(std::string_view tool_id, std::string session_type) {
  LaunchInput in;
  in.tool = Builtin(tool_id);
  in.topic.id = "t1";
  in.topic.workDir = "/w";
  in.topic.toolId = std::string(tool_id);
  in.topic.modelId = "m1";
  in.topic.providerId = "p1";
  // "cli" gives a terminal start, "acp" one over the agent protocol.
  in.topic.sessionType = std::move(session_type);
  in.provider = Provider();
  in.topic_dir = "/w/.pendrel";
  // Takes the place of the network probe. Its host differs from the provider's other two, so a
  // Codex plan that used a stored host would be noticed. It is asked last because the answer
  // depends on the tool, model and provider set above.
  if (NeedsCodexBase(in)) in.codex_base = "https://r.example/v1";
  return in;
}

// The plan as lines: the arguments, each variable, each file and the agent's command.
std::vector<std::string> Lines(const LaunchPlan& plan) {
  // The arguments come first even when there are none, so front() is the "args: " line in any
  // plan. Notes and the logged copies are not part of the lines and have tests of their own.
  std::vector<std::string> out;
  out.push_back(fmt::format("args: {}", fmt::join(plan.args, " ")));
  if (plan.env) {
    // The map is sorted by name, so expected variables must be listed in alphabetical order. A
    // variable set to empty shows as "NAME=", unlike one that is not set.
    for (const auto& [k, v] : *plan.env) out.push_back(fmt::format("env: {}={}", k, v));
  } else {
    out.push_back("env: none");
  }
  for (const auto& f : plan.files) {
    // The mode is printed in octal, 0644 as "644", and the content only by its size. A change that
    // keeps the size is not noticed here.
    out.push_back(fmt::format("file: {}/{} {:o} {}B", f.folder, f.name, f.mode, f.content.size()));
  }
  if (plan.codex_wrapper) {
    out.push_back(fmt::format("wrapper: {} {} {}", plan.codex_wrapper->folder,
                              plan.codex_wrapper->catalog_path, plan.codex_wrapper->command));
  }
  if (plan.agent) {
    // An agent without arguments leaves a space at the end of the line, as in "agent: codex-acp ",
    // and the expected text must have it too.
    out.push_back(fmt::format("agent: {} {}", plan.agent_command, fmt::join(plan.agent_args, " ")));
  }
  return out;
}

// Every built-in tool on a topic with model "m1" of provider "p1" (the built-in assistant
// is refused before any plan), in a terminal and over the agent protocol.
TEST(LaunchPlanTest, BuiltinTools) {
  struct Case {
    const char* tool;
    const char* session_type;
    std::vector<std::string> want;
  };
  // The provider's type is "openai", so most rows empty the three ANTHROPIC names and
  // OPENAI_API_MODE and pass the key as OPENAI_API_KEY. Claude Code is forced to "anthropic": its
  // key arrives as ANTHROPIC_AUTH_TOKEN and the OPENAI names are emptied. Codex is forced to
  // "responses" and gets the probed base. In the "acp" rows the arguments are empty, since an
  // agent is not given its model on the command line, while the model variables stay.
  const std::vector<Case> cases = {
      {"orvane",
       "cli",
       {
           "args: ",
           "env: ANTHROPIC_API_KEY=",
           "env: ANTHROPIC_AUTH_TOKEN=",
           "env: ANTHROPIC_BASE_URL=",
           "env: OPENAI_API_KEY=sk-1",
           "env: OPENAI_API_MODE=",
           "env: OPENAI_BASE_URL=https://o.example/v1",
       }},
      {"orvane",
       "acp",
       {
           "args: ",
           "env: ANTHROPIC_API_KEY=",
           "env: ANTHROPIC_AUTH_TOKEN=",
           "env: ANTHROPIC_BASE_URL=",
           "env: OPENAI_API_KEY=sk-1",
           "env: OPENAI_API_MODE=",
           "env: OPENAI_BASE_URL=https://o.example/v1",
           "agent: orvane acp",
       }},
      {"claude-code",
       "cli",
       {
           "args: --model m1",
           "env: ANTHROPIC_AUTH_TOKEN=sk-1",
           "env: ANTHROPIC_BASE_URL=https://a.example",
           "env: ANTHROPIC_MODEL=m1",
           "env: ANTHROPIC_MODELS=m1,m2",
           "env: ANTHROPIC_SMALL_FAST_MODEL=m1",
           "env: CLAUDE_CODE_API_KEY_FILE_DESCRIPTOR=",
           "env: CLAUDE_CODE_AUTO_COMPACT_WINDOW=225280",
           "env: CLAUDE_CODE_ENABLE_TOKEN_USAGE_ATTACHMENT=1",
           "env: CLAUDE_CODE_OAUTH_TOKEN=",
           "env: CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR=",
           "env: ENABLE_LSP_TOOL=1",
           "env: OPENAI_API_KEY=",
           "env: OPENAI_API_MODE=",
           "env: OPENAI_BASE_URL=",
       }},
      {"claude-code",
       "acp",
       {
           "args: ",
           "env: ANTHROPIC_AUTH_TOKEN=sk-1",
           "env: ANTHROPIC_BASE_URL=https://a.example",
           "env: ANTHROPIC_MODEL=m1",
           "env: ANTHROPIC_MODELS=m1,m2",
           "env: ANTHROPIC_SMALL_FAST_MODEL=m1",
           "env: CLAUDE_CODE_API_KEY_FILE_DESCRIPTOR=",
           "env: CLAUDE_CODE_AUTO_COMPACT_WINDOW=225280",
           "env: CLAUDE_CODE_ENABLE_TOKEN_USAGE_ATTACHMENT=1",
           "env: CLAUDE_CODE_OAUTH_TOKEN=",
           "env: CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR=",
           "env: ENABLE_LSP_TOOL=1",
           "env: OPENAI_API_KEY=",
           "env: OPENAI_API_MODE=",
           "env: OPENAI_BASE_URL=",
           "agent: rarive-radoz-ozi-ru ",
       }},
      {"kimi-cli",
       "cli",
       {
           "args: ",
           "env: ANTHROPIC_API_KEY=",
           "env: ANTHROPIC_AUTH_TOKEN=",
           "env: ANTHROPIC_BASE_URL=",
           "env: MOONSHOT_MODEL=m1",
           "env: MOONSHOT_MODELS=m1,m2",
           "env: OPENAI_API_KEY=sk-1",
           "env: OPENAI_API_MODE=",
           "env: OPENAI_BASE_URL=https://o.example/v1",
       }},
      {"kimi-cli",
       "acp",
       {
           "args: ",
           "env: ANTHROPIC_API_KEY=",
           "env: ANTHROPIC_AUTH_TOKEN=",
           "env: ANTHROPIC_BASE_URL=",
           "env: MOONSHOT_MODEL=m1",
           "env: MOONSHOT_MODELS=m1,m2",
           "env: OPENAI_API_KEY=sk-1",
           "env: OPENAI_API_MODE=",
           "env: OPENAI_BASE_URL=https://o.example/v1",
           "agent: kimi-cli acp",
       }},
      {"codex",
       "cli",
       {
           "args: -m m1 -c model_provider=\"pendrel\" -c model_providers.pendrel.name=\"Prov\" -c "
           "model_providers.pendrel.base_url=\"https://r.example/v1\" -c "
           "model_providers.pendrel.env_key=\"OPENAI_API_KEY\" -c "
           "model_providers.pendrel.wire_api=\"responses\"",
           "env: ANTHROPIC_API_KEY=",
           "env: ANTHROPIC_AUTH_TOKEN=",
           "env: ANTHROPIC_BASE_URL=",
           "env: OPENAI_API_KEY=sk-1",
           "env: OPENAI_API_MODE=responses",
           "env: OPENAI_BASE_URL=https://r.example/v1",
           "env: OPENAI_MODEL=m1",
           "env: OPENAI_MODELS=m1,m2",
       }},
      {"codex",
       "acp",
       {
           "args: ",
           "env: ANTHROPIC_API_KEY=",
           "env: ANTHROPIC_AUTH_TOKEN=",
           "env: ANTHROPIC_BASE_URL=",
           "env: "
           "CODEX_CONFIG={\"model\":\"m1\",\"model_catalog_json\":\"/w/.pendrel/"
           "codex-model-catalog-26fa75f1cdf6e953.json\",\"model_provider\":\"pendrel\",\"model_"
           "providers\":{\"pendrel\":{\"base_url\":\"https://r.example/"
           "v1\",\"env_key\":\"OPENAI_API_KEY\",\"name\":\"Prov\",\"wire_api\":\"responses\"}}}",
           "env: MODEL_PROVIDER=pendrel",
           "env: OPENAI_API_KEY=sk-1",
           "env: OPENAI_API_MODE=responses",
           "env: OPENAI_BASE_URL=https://r.example/v1",
           "env: OPENAI_MODEL=m1",
           "env: OPENAI_MODELS=m1,m2",
           "file: /w/.pendrel/codex-model-catalog-26fa75f1cdf6e953.json 644 2088B",
           "wrapper: /w/.pendrel /w/.pendrel/codex-model-catalog-26fa75f1cdf6e953.json codex-acp",
           "agent: codex-acp ",
       }},
      {"pi-agent",
       "cli",
       {
           "args: --model m1",
           "env: ANTHROPIC_API_KEY=",
           "env: ANTHROPIC_AUTH_TOKEN=",
           "env: ANTHROPIC_BASE_URL=",
           "env: OPENAI_API_KEY=sk-1",
           "env: OPENAI_API_MODE=",
           "env: OPENAI_BASE_URL=https://o.example/v1",
           "env: OPENAI_MODEL=m1",
           "env: OPENAI_MODELS=m1,m2",
       }},
      {"pi-agent",
       "acp",
       {
           "args: ",
           "env: ANTHROPIC_API_KEY=",
           "env: ANTHROPIC_AUTH_TOKEN=",
           "env: ANTHROPIC_BASE_URL=",
           "env: OPENAI_API_KEY=sk-1",
           "env: OPENAI_API_MODE=",
           "env: OPENAI_BASE_URL=https://o.example/v1",
           "env: OPENAI_MODEL=m1",
           "env: OPENAI_MODELS=m1,m2",
           "agent: ro-zur-ar ",
       }},
      {"qoder",
       "cli",
       {
           "args: ",
           "env: ANTHROPIC_API_KEY=",
           "env: ANTHROPIC_AUTH_TOKEN=",
           "env: ANTHROPIC_BASE_URL=",
           "env: OPENAI_API_KEY=sk-1",
           "env: OPENAI_API_MODE=",
           "env: OPENAI_BASE_URL=https://o.example/v1",
       }},
      {"qoder",
       "acp",
       {
           "args: ",
           "env: ANTHROPIC_API_KEY=",
           "env: ANTHROPIC_AUTH_TOKEN=",
           "env: ANTHROPIC_BASE_URL=",
           "env: OPENAI_API_KEY=sk-1",
           "env: OPENAI_API_MODE=",
           "env: OPENAI_BASE_URL=https://o.example/v1",
           "agent: qodercli --acp",
       }},
      {"codebuddy",
       "cli",
       {
           "args: --model m1",
           "env: ANTHROPIC_API_KEY=",
           "env: ANTHROPIC_AUTH_TOKEN=",
           "env: ANTHROPIC_BASE_URL=",
           "env: CODEBUDDY_MODEL=m1",
           "env: CODEBUDDY_MODELS=m1,m2",
           "env: OPENAI_API_KEY=sk-1",
           "env: OPENAI_API_MODE=",
           "env: OPENAI_BASE_URL=https://o.example/v1",
       }},
      {"codebuddy",
       "acp",
       {
           "args: ",
           "env: ANTHROPIC_API_KEY=",
           "env: ANTHROPIC_AUTH_TOKEN=",
           "env: ANTHROPIC_BASE_URL=",
           "env: CODEBUDDY_MODEL=m1",
           "env: CODEBUDDY_MODELS=m1,m2",
           "env: OPENAI_API_KEY=sk-1",
           "env: OPENAI_API_MODE=",
           "env: OPENAI_BASE_URL=https://o.example/v1",
           "agent: codebuddy --acp",
       }},
      {"kilocode",
       "cli",
       {
           "args: --model m1",
           "env: ANTHROPIC_API_KEY=",
           "env: ANTHROPIC_AUTH_TOKEN=",
           "env: ANTHROPIC_BASE_URL=",
           "env: KILO_APP_NAME=pn-kilo",
           "env: KILO_CLIENT=pendrel",
           "env: KILO_CONFIG=/w/.kilocode/kilo.jsonc",
           "env: KILO_CONFIG_DIR=/w/.kilocode",
           "env: OPENAI_API_KEY=sk-1",
           "env: OPENAI_API_MODE=",
           "env: OPENAI_BASE_URL=https://o.example/v1",
       }},
      {"kilocode",
       "acp",
       {
           "args: ",
           "env: ANTHROPIC_API_KEY=",
           "env: ANTHROPIC_AUTH_TOKEN=",
           "env: ANTHROPIC_BASE_URL=",
           "env: KILO_APP_NAME=pn-kilo",
           "env: KILO_CLIENT=pendrel",
           "env: KILO_CONFIG=/w/.kilocode/kilo.jsonc",
           "env: KILO_CONFIG_DIR=/w/.kilocode",
           "env: OPENAI_API_KEY=sk-1",
           "env: OPENAI_API_MODE=",
           "env: OPENAI_BASE_URL=https://o.example/v1",
           "agent: kilo acp",
       }},
      {"hermes",
       "cli",
       {
           "args: --model m1",
           "env: ANTHROPIC_API_KEY=",
           "env: ANTHROPIC_AUTH_TOKEN=",
           "env: ANTHROPIC_BASE_URL=",
           "env: OPENAI_API_KEY=sk-1",
           "env: OPENAI_API_MODE=",
           "env: OPENAI_BASE_URL=https://o.example/v1",
       }},
      {"hermes",
       "acp",
       {
           "args: ",
           "env: ANTHROPIC_API_KEY=",
           "env: ANTHROPIC_AUTH_TOKEN=",
           "env: ANTHROPIC_BASE_URL=",
           "env: OPENAI_API_KEY=sk-1",
           "env: OPENAI_API_MODE=",
           "env: OPENAI_BASE_URL=https://o.example/v1",
           "agent: hermes acp",
       }},
      {"opencode",
       "cli",
       {
           "args: ",
           "env: ANTHROPIC_API_KEY=",
           "env: ANTHROPIC_AUTH_TOKEN=",
           "env: ANTHROPIC_BASE_URL=",
           "env: OPENAI_API_KEY=sk-1",
           "env: OPENAI_API_MODE=",
           "env: OPENAI_BASE_URL=https://o.example/v1",
           "env: OPENCODE_CLIENT=pn-opencode",
           "env: OPENCODE_CONFIG=/w/opencode.jsonc",
           "env: OPENCODE_CONFIG_DIR=/w",
       }},
      {"opencode",
       "acp",
       {
           "args: ",
           "env: ANTHROPIC_API_KEY=",
           "env: ANTHROPIC_AUTH_TOKEN=",
           "env: ANTHROPIC_BASE_URL=",
           "env: OPENAI_API_KEY=sk-1",
           "env: OPENAI_API_MODE=",
           "env: OPENAI_BASE_URL=https://o.example/v1",
           "env: OPENCODE_CLIENT=pn-opencode",
           "env: OPENCODE_CONFIG=/w/opencode.jsonc",
           "env: OPENCODE_CONFIG_DIR=/w",
           "agent: opencode acp",
       }},
  };
  std::size_t planned = 0;
  for (const auto& c : cases) {
    // Compares whole lists, so an extra variable fails the test just as a missing one does.
    EXPECT_EQ(Lines(PlanLaunch(Input(c.tool, c.session_type))), c.want)
        << c.tool << " " << c.session_type;
    ++planned;
  }
  // Two rows for each built-in tool but the assistant: the ten tools above make 20. A tool added
  // to the settings without rows here fails this line.
  EXPECT_EQ(planned, 2 * (settings::BuiltinTools().size() - 1));
}

// The resume arguments must stand before the model, because PlanResume replaces the list and
// PlanModel then appends to it.
TEST(LaunchPlanTest, ResumesTheSavedSession) {
  const struct {
    const char* tool;
    std::string want_args;
  } cases[] = {
      {"claude-code", "args: --resume s1 --model m1"},
      {"kilocode", "args: -s s1 --model m1"},
      {"qoder", "args: "},  // no way to resume
  };
  // The saved session is the one thing added. Qoder also shows that a session id is dropped
  // quietly when the tool has neither a resume subcommand nor a resume option.
  for (const auto& c : cases) {
    LaunchInput in = Input(c.tool, "cli");
    in.session_id = "s1";
    EXPECT_EQ(Lines(PlanLaunch(in)).front(), c.want_args) << c.tool;
  }
  LaunchInput codex = Input("codex", "cli");
  codex.session_id = "s1";
  const LaunchPlan plan = PlanLaunch(codex);
  // Codex resumes with a subcommand, which has to be the first argument. Only four arguments are
  // compared, as the provider's "-c" settings follow them.
  EXPECT_EQ(std::vector<std::string>(plan.args.begin(), plan.args.begin() + 4),
            (std::vector<std::string>{"resume", "s1", "-m", "m1"}));
}

// With an empty model id PlanModel is skipped, so no key, host or protocol variable may appear.
TEST(LaunchPlanTest, WithoutAModelOnlyTheKindsVariables) {
  LaunchInput plain = Input("hermes", "cli");
  plain.topic.modelId.clear();
  // The provider id is still set but has no effect. Hermes has no hooks in its entry, so the
  // environment is never created: "none" means absent, not empty.
  EXPECT_EQ(Lines(PlanLaunch(plain)), (std::vector<std::string>{"args: ", "env: none"}));

  // Clearing the provider as well shows that it is not required without a model. The kind's
  // variables are set all the same, and they are not identical to those of the rows with a model:
  // CLAUDE_CODE_EMIT_TOOL_USE_SUMMARIES appears here only.
  LaunchInput claude = Input("claude-code", "cli");
  claude.topic.modelId.clear();
  claude.topic.providerId.clear();
  EXPECT_EQ(Lines(PlanLaunch(claude)),
            (std::vector<std::string>{"args: ", "env: CLAUDE_CODE_AUTO_COMPACT_WINDOW=225280",
                                      "env: CLAUDE_CODE_EMIT_TOOL_USE_SUMMARIES=1",
                                      "env: CLAUDE_CODE_ENABLE_TOKEN_USAGE_ATTACHMENT=1",
                                      "env: ENABLE_LSP_TOOL=1"}));
}

TEST(LaunchPlanTest, TopicVariablesComeBetweenModelAndKind) {
  LaunchInput in = Input("claude-code", "cli");
  // One variable for each rule: the first collides with a model variable, the second with one of
  // the kind's, and the third has no name.
  in.topic.envVars = {{"ANTHROPIC_MODEL", "mine"}, {"ENABLE_LSP_TOOL", "0"}, {"", "skipped"}};
  const LaunchPlan plan = PlanLaunch(in);
  // PlanModel had set "m1"; the topic's value is applied later and wins.
  EXPECT_EQ(plan.env->at("ANTHROPIC_MODEL"), "mine");
  // The kind's value is applied after the topic's, so the topic's "0" is lost.
  EXPECT_EQ(plan.env->at("ENABLE_LSP_TOOL"), "1");
  EXPECT_FALSE(plan.env->contains(""));
}

// The topic's protocol wins over the provider's type "openai". PlanModel first fills the tool's
// OPENAI_MODEL and OPENAI_MODELS; for this protocol they must end up empty, with the values under
// the ANTHROPIC names instead. ApplyProtocol does not touch model names, so this covers the kind's
// own hooks.
TEST(LaunchPlanTest, PiAgentOnAnthropic) {
  LaunchInput in = Input("pi-agent", "cli");
  in.topic.apiProtocol = "anthropic";
  EXPECT_EQ(Lines(PlanLaunch(in)),
            (std::vector<std::string>{
                "args: --model m1", "env: ANTHROPIC_AUTH_TOKEN=sk-1",
                "env: ANTHROPIC_BASE_URL=https://a.example", "env: ANTHROPIC_MODEL=m1",
                "env: ANTHROPIC_MODELS=m1,m2", "env: OPENAI_API_KEY=", "env: OPENAI_API_MODE=",
                "env: OPENAI_BASE_URL=", "env: OPENAI_MODEL=", "env: OPENAI_MODELS="}));
}

// A path on this machine means nothing on the SSH host, so a remote plan may neither write files
// nor name them.
TEST(LaunchPlanTest, RemoteTopicsGetNoLocalPaths) {
  LaunchInput codex = Input("codex", "acp");
  codex.remote = true;
  codex.topic_dir.clear();
  const LaunchPlan plan = PlanLaunch(codex);
  EXPECT_TRUE(plan.files.empty());
  EXPECT_FALSE(plan.codex_wrapper);
  // The same settings as in the local "acp" row, but without model_catalog_json, since no catalog
  // file is written. The text is compared exactly, so the order of the keys counts.
  EXPECT_EQ(plan.env->at("CODEX_CONFIG"),
            R"({"model":"m1","model_provider":"pendrel","model_providers":{"pendrel":)"
            R"({"base_url":"https://r.example/v1","env_key":"OPENAI_API_KEY","name":"Prov",)"
            R"("wire_api":"responses"}}})");

  LaunchInput kilo = Input("kilocode", "cli");
  kilo.remote = true;
  const LaunchPlan kilo_plan = PlanLaunch(kilo);
  // KiloClientEnv sets the two names that hold no path before it returns early for a remote topic;
  // the configuration paths are left out.
  EXPECT_EQ(kilo_plan.env->at("KILO_APP_NAME"), "pn-kilo");
  EXPECT_FALSE(kilo_plan.env->contains("KILO_CONFIG"));
}

// The logged copies are taken partway through PlanLaunch, so each check compares something added
// after that point with something set before it.
TEST(LaunchPlanTest, LoggedFormLeavesOutProviderSettingsFilesAndClientVariables) {
  const LaunchPlan codex = PlanLaunch(Input("codex", "acp"));
  EXPECT_TRUE(codex.env->contains("CODEX_CONFIG"));
  EXPECT_FALSE(codex.logged_env->contains("CODEX_CONFIG"));
  const LaunchPlan codex_cli = PlanLaunch(Input("codex", "cli"));
  // The full plan continues with the "-c" provider settings; the logged form ends at the model.
  EXPECT_EQ(codex_cli.logged_args, (std::vector<std::string>{"-m", "m1"}));
  const LaunchPlan kilo = PlanLaunch(Input("kilocode", "cli"));
  EXPECT_FALSE(kilo.logged_env->contains("KILO_CLIENT"));
  EXPECT_EQ(kilo.logged_env->at("OPENAI_API_KEY"), "sk-1");
}

// Each case breaks one input and expects the exact text that the user sees.
TEST(LaunchPlanTest, Refusals) {
  // A model without a provider: PlanModel refuses before it adds anything.
  LaunchInput no_provider = Input("hermes", "cli");
  no_provider.topic.providerId.clear();
  EXPECT_EQ(ErrorOf([&] { (void)PlanLaunch(no_provider); }),
            "模型配置不完整，请在话题设置中重新选择供应商和模型");
  // Unlike the other two protocols, which only leave a warning in the notes, "responses" cannot go
  // on without its host.
  LaunchInput no_responses = Input("hermes", "cli");
  no_responses.topic.apiProtocol = "responses";
  EXPECT_EQ(ErrorOf([&] { (void)PlanLaunch(no_responses); }),
            "供应商 p1 未配置 OpenAI Responses 地址");
  // Codex is refused with the same text although the topic chose no protocol, because the empty
  // probed base takes the place of the Responses host.
  LaunchInput unprobed_codex = Input("codex", "cli");
  unprobed_codex.codex_base.clear();
  EXPECT_EQ(ErrorOf([&] { (void)PlanLaunch(unprobed_codex); }),
            "供应商 p1 未配置 OpenAI Responses 地址");
}

TEST(LaunchPlanTest, NotesNameTheProtocol) {
  const LaunchPlan plan = PlanLaunch(Input("claude-code", "cli"));
  // Just the protocol line: a second note would be the warning about a missing host, and this
  // provider has the Anthropic one.
  ASSERT_EQ(plan.notes.size(), 1u);
  // The provider's type is "openai", so this also shows that the note gives the protocol after the
  // tool's override.
  EXPECT_NE(plan.notes[0].find("effective=\"anthropic\""), std::string::npos) << plan.notes[0];
}

TEST(LaunchPlanTest, PlannedFilesAreWrittenOnceAndKept) {
  const test::PrivateHome home;
  const std::filesystem::path dir = home.Root() / "topic";
  // Filled in by hand, so the file step is tested apart from the planning.
  LaunchPlan plan;
  plan.files.push_back({.folder = dir.string(),
                        .name = "catalog.json",
                        .content = "{}",
                        .mode = 0644,
                        .texts = {"check", "mkdir", "write", "wrap"}});
  std::optional<EnvOverrides> env;
  WritePlannedFiles(plan, env);
  EXPECT_EQ(test::ReadText(dir / "catalog.json"), "{}");
  // Without a Codex wrapper there is no variable to add, and an absent environment must stay
  // absent.
  EXPECT_FALSE(env);
  // Same name, new content: the second write has to leave the file as it is. A plan that needs
  // other content must therefore use another file name.
  plan.files[0].content = "changed";
  WritePlannedFiles(plan, env);
  EXPECT_EQ(test::ReadText(dir / "catalog.json"), "{}");
  plan.files[0].folder = (dir / "catalog.json").string();  // a file where the folder goes
  plan.files[0].name = "x";
  // rfind with position 0 tests for a prefix. The error starts with the file's own "wrap" text,
  // while the cause after it is left open.
  EXPECT_EQ(ErrorOf([&] { WritePlannedFiles(plan, env); }).rfind("wrap: ", 0), 0u);
}

}  // namespace
}  // namespace pendrel::toolkind
