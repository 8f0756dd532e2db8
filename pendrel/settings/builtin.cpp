#include "pendrel/settings/builtin.h"

#include <algorithm>
#include <array>
#include <string>

namespace pendrel::settings {
namespace {

// Environment variables that a tool family reads its model, key and address from.
struct EnvVars {
  std::string_view kind;
  std::string_view model;
  std::string_view models;
  std::string_view api_key;
  std::string_view base_url;
  bool anthropic = false;  // the family may read Anthropic's variables
};

constexpr std::array<EnvVars, 5> kEnvVarsByKind = {{
    {"claude-code", "ANTHROPIC_MODEL", "ANTHROPIC_MODELS", "ANTHROPIC_API_KEY",
     "ANTHROPIC_BASE_URL", true},
    {"kimi-cli", "MOONSHOT_MODEL", "MOONSHOT_MODELS", "MOONSHOT_API_KEY", ""},
    {"codex", "OPENAI_MODEL", "OPENAI_MODELS", "OPENAI_API_KEY", "OPENAI_BASE_URL"},
    {"pi-agent", "OPENAI_MODEL", "OPENAI_MODELS", "OPENAI_API_KEY", "OPENAI_BASE_URL"},
    {"codebuddy", "CODEBUDDY_MODEL", "CODEBUDDY_MODELS", "", ""},
}};

// The built-in tools that stay enabled whatever the stored flag says.
constexpr std::array<std::string_view, 1> kAlwaysEnabledIds = {"kilocode"};

// Tools whose front end always offers attachments, whatever the stored value says.
constexpr std::array<std::string_view, 8> kMediaToolIds = {
    "claude-code", "kimi-cli", "codex", "codebuddy", "hermes", "opencode", "pi-agent", "qoder"};

const EnvVars* FindEnvVars(std::string_view kind) {
  const auto it = std::ranges::find(kEnvVarsByKind, kind, &EnvVars::kind);
  return it == kEnvVarsByKind.end() ? nullptr : &*it;
}

void FillIfEmpty(std::string& field, std::string_view value) {
  if (field.empty()) field = value;
}

bool IsEmpty(const OptStringList& list) { return !list || list->empty(); }

// Designated initializers leave every field not named at its default, which is the point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The rows of the built-in tool table without kind, enabled flag and environment
// variables, which MakeBuiltinTools fills in.
std::vector<CLITool> BuiltinRows() {
  const StringList none;
  const StringList quit_new_clear = {"/exit", "/quit", "/q", "/new", "/clear"};
  const StringList acp = {"acp"};
  return {
      {.ID = "orvane",
       .Name = "Orvane(Pendrel)",
       .Command = "orvane",
       .Args = none,
       .SupportsMedia = true,
       .SupportsModelSwitch = true,
       .ACPCommand = "orvane",
       .ACPArgs = acp,
       .BlockedACPCommands = quit_new_clear,
       .RulesFile = "AGENTS.md",
       .RulesFormat = "agents"},
      {.ID = "claude-code",
       .Name = "Claude Code",
       .Command = "claude",
       .Args = StringList{"--dangerously-skip-permissions"},
       .SupportsMedia = true,
       .ResumeArg = "--resume",
       .JSONModeArgs =
           StringList{"-p", "--output-format", "stream-json", "--include-partial-messages",
                      "--verbose", "--dangerously-skip-permissions"},
       .ModelArg = "--model",
       .SupportsModelSwitch = true,
       .ACPCommand = "rarive-radoz-ozi-ru",
       .ACPArgs = none,
       .BlockedACPCommands = StringList{"/exit", "/quit", "/q", "/clear", "/new"},
       .RulesFile = "CLAUDE.md",
       .RulesDir = ".claude",
       .RulesFormat = "claude"},
      {.ID = "kimi-cli",
       .Name = "Kimi Code",
       .Command = "kimi-cli",
       .Args = StringList{"-y"},
       .SupportsMedia = true,
       .JSONModeArgs = StringList{"-p", "--output-format", "stream-json"},
       .ACPArgs = acp,
       .RulesFile = "AGENTS.md",
       .RulesFormat = "agents"},
      {.ID = "codex",
       .Name = "Codex",
       .Command = "codex",
       .Args = StringList{"--full-auto"},
       .SupportsMedia = true,
       .EnterDelayMs = 80,
       .NoBracketedPaste = true,
       .ResumeSubCmd = "resume",
       .JSONModeArgs = none,
       .ModelArg = "-m",
       .SupportsModelSwitch = true,
       .ACPCommand = "codex-acp",
       .ACPArgs = none,
       .RulesFile = "AGENTS.md",
       .RulesFormat = "agents"},
      {.ID = "pi-agent",
       .Name = "Pi Agent",
       .Command = "pi",
       .Args = none,
       .SupportsMedia = true,
       .ModelArg = "--model",
       .SupportsModelSwitch = true,
       .ACPCommand = "ro-zur-ar",
       .ACPArgs = none,
       .BlockedACPCommands = StringList{"/exit", "/quit", "/q"},
       .RulesFile = "AGENTS.md",
       .RulesFormat = "agents"},
      {.ID = "qoder",
       .Name = "Qoder",
       .Command = "qoder",
       .Args = none,
       .SupportsMedia = true,
       .ACPCommand = "qodercli",
       .ACPArgs = StringList{"--acp"},
       .BlockedACPCommands = quit_new_clear,
       .RulesFile = "AGENTS.md",
       .RulesFormat = "agents"},
      {.ID = "codebuddy",
       .Name = "CodeBuddy",
       .Command = "codebuddy",
       .Args = StringList{"-y"},
       .SupportsMedia = true,
       .EnterDelayMs = 100,
       .NoBracketedPaste = true,
       .HookWaitMs = 4000,
       .ResumeArg = "--resume",
       .JSONModeArgs =
           StringList{"-p", "--output-format", "stream-json", "--include-partial-messages", "-y"},
       .ModelArg = "--model",
       .SupportsModelSwitch = true,
       .ACPArgs = StringList{"--acp"},
       .RulesFile = "CODEBUDDY.md",
       .RulesDir = ".codebuddy",
       .RulesFormat = "codebuddy"},
      {.ID = "kilocode",
       .Name = "Kilo Code",
       .Command = "kilo",
       .Args = none,
       .SupportsMedia = true,
       .EnterDelayMs = 80,
       .ResumeArg = "-s",
       .JSONModeArgs = none,
       .ModelArg = "--model",
       .SupportsModelSwitch = true,
       .ACPArgs = acp,
       .BlockedACPCommands = StringList{"/kilo-config", "/exit", "/quit", "/q", "/new", "/clear"},
       .RulesDir = ".kilo",
       .RulesFormat = "kilo"},
      {.ID = "hermes",
       .Name = "Hermes Agent",
       .Command = "hermes",
       .Args = none,
       .SupportsMedia = true,
       .ModelArg = "--model",
       .SupportsModelSwitch = true,
       .ACPArgs = acp,
       .RulesFile = "AGENTS.md",
       .RulesFormat = "agents"},
      {.ID = "opencode",
       .Name = "OpenCode",
       .Command = "opencode",
       .Args = none,
       .SupportsMedia = true,
       .SupportsModelSwitch = true,
       .ACPArgs = acp,
       .RulesFile = "AGENTS.md",
       .RulesFormat = "agents"},
      {.ID = "pendrel-agent", .Name = "内置Agent"},
  };
}

#pragma GCC diagnostic pop

std::vector<CLITool> MakeBuiltinTools() {
  std::vector<CLITool> tools = BuiltinRows();
  for (CLITool& t : tools) {
    t.Kind = t.ID;
    t.Enabled = true;
    if (const EnvVars* vars = FindEnvVars(t.Kind)) {
      t.ModelEnvVar = vars->model;
      t.ModelsEnvVar = vars->models;
      t.APIKeyEnvVar = vars->api_key;
      t.BaseURLEnvVar = vars->base_url;
    }
  }
  return tools;
}

const CLITool* FindBuiltin(std::string_view id) {
  const auto& tools = BuiltinTools();
  const auto it = std::ranges::find(tools, id, &CLITool::ID);
  return it == tools.end() ? nullptr : &*it;
}

void ApplyScalarDefaults(Settings& s) {
  if (s.bridgePort == 0) s.bridgePort = kDefaultBridgePort;
  FillIfEmpty(s.agentAuthUrl, kDefaultAgentAuthUrl);
  FillIfEmpty(s.agentReconnectDelay, kDefaultAgentReconnectDelay);
  FillIfEmpty(s.agentPingInterval, kDefaultAgentPingInterval);
  if (s.agentHealthPort == 0) s.agentHealthPort = kDefaultAgentHealthPort;
  FillIfEmpty(s.agentLogLevel, kDefaultAgentLogLevel);
  FillIfEmpty(s.agentLogFile, kDefaultAgentLogFile);
}

void FillEmptyLists(Settings& s) {
  if (s.tools.empty()) s.tools = BuiltinTools();
  if (s.previewExtensions.empty()) s.previewExtensions = BuiltinPreviewExtensions();
  if (s.externalTools.empty()) s.externalTools = BuiltinExternalTools();
  if (s.terminals.empty()) s.terminals = BuiltinTerminals();
  if (s.fileExecutors.empty()) s.fileExecutors = BuiltinFileExecutors();
}

void FillEnvVars(CLITool& t) {
  if (std::ranges::find(kMediaToolIds, t.ID) != kMediaToolIds.end()) t.SupportsMedia = true;
  const EnvVars* vars = FindEnvVars(t.Kind);
  if (vars) {
    FillIfEmpty(t.ModelEnvVar, vars->model);
    FillIfEmpty(t.ModelsEnvVar, vars->models);
    FillIfEmpty(t.APIKeyEnvVar, vars->api_key);
    FillIfEmpty(t.BaseURLEnvVar, vars->base_url);
  }
  // Anthropic's variables would hand a Claude key or address to another vendor's tool.
  if (!vars || !vars->anthropic) {
    const auto clear_if = [](std::string& field, std::string_view name) {
      if (field == name) field.clear();
    };
    clear_if(t.APIKeyEnvVar, "ANTHROPIC_API_KEY");
    clear_if(t.BaseURLEnvVar, "ANTHROPIC_BASE_URL");
    clear_if(t.ModelEnvVar, "ANTHROPIC_MODEL");
    clear_if(t.ModelsEnvVar, "ANTHROPIC_MODELS");
  }
}

bool HasArg(const OptStringList& args, std::string_view arg) {
  return args && std::ranges::find(*args, arg) != args->end();
}

// "--approval-mode full-auto" was replaced by the single flag "--full-auto".
void MigrateCodexArgs(StringList& args) {
  StringList out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--approval-mode" && i + 1 < args.size() && args[i + 1] == "full-auto") {
      out.emplace_back("--full-auto");
      ++i;
    } else {
      out.push_back(args[i]);
    }
  }
  args = std::move(out);
}

void RenameKimiCode(CLITool& t) {
  t.ID = "kimi-cli";
  t.Name = "Kimi Code";
  if (t.Command == "kimi-code") t.Command = "kimi-cli";
  t.SupportsMedia = true;
}

void MigrateCodeBuddyArgs(CLITool& t) {
  if (t.Args) std::ranges::replace(*t.Args, std::string("--auto-approve"), std::string("-y"));
}

void AddKimiYolo(CLITool& t) {
  if (HasArg(t.Args, "-y") || HasArg(t.Args, "--yolo") || HasArg(t.Args, "--yes")) return;
  if (!t.Args) t.Args.emplace();
  t.Args->emplace_back("-y");
}

void MigrateCodexTool(CLITool& t) {
  if (t.Args) MigrateCodexArgs(*t.Args);
}

// Older forms of the stored tools, by tool id, applied in this order (a renamed tool gets
// the migrations of its new id too).
struct Migration {
  std::string_view id;
  void (*apply)(CLITool&);
};
constexpr std::array<Migration, 4> kMigrations = {{
    {"kimi-code", RenameKimiCode},
    {"codebuddy", MigrateCodeBuddyArgs},
    {"kimi-cli", AddKimiYolo},
    {"codex", MigrateCodexTool},
}};

void MigrateTool(CLITool& t) {
  for (const Migration& m : kMigrations) {
    if (t.ID == m.id) m.apply(t);
  }
}

void AppendMissingBuiltins(std::vector<CLITool>& tools) {
  for (const CLITool& b : BuiltinTools()) {
    if (std::ranges::find(tools, b.ID, &CLITool::ID) == tools.end()) tools.push_back(b);
  }
}

void FillKind(CLITool& t) {
  if (t.Kind.empty()) t.Kind = FindBuiltin(t.ID) != nullptr ? t.ID : "other";
}

void MigrateAcpBinary(CLITool& t) {
  if (t.ACPCommand.empty() && !t.ACPBinaryLegacy.empty()) t.ACPCommand = t.ACPBinaryLegacy;
  t.ACPBinaryLegacy.clear();
}

// A built-in tool takes the shipped values that the user cannot meaningfully change.
void RefreshFromBuiltin(CLITool& t, const CLITool& b) {
  if (!t.EnterSeq.empty() && t.EnterSeq != "\r") t.EnterSeq = b.EnterSeq;
  if (t.EnterDelayMs == 0 && b.EnterDelayMs > 0) t.EnterDelayMs = b.EnterDelayMs;
  if (t.HookWaitMs == 0 && b.HookWaitMs > 0) t.HookWaitMs = b.HookWaitMs;
  if (b.NoBracketedPaste) t.NoBracketedPaste = true;
  FillIfEmpty(t.ResumeArg, b.ResumeArg);
  FillIfEmpty(t.ResumeSubCmd, b.ResumeSubCmd);
  if (IsEmpty(t.JSONModeArgs)) t.JSONModeArgs = b.JSONModeArgs;
  FillIfEmpty(t.ModelArg, b.ModelArg);
  FillIfEmpty(t.ModelsEnvVar, b.ModelsEnvVar);
  FillIfEmpty(t.RulesFile, b.RulesFile);
  FillIfEmpty(t.RulesDir, b.RulesDir);
  FillIfEmpty(t.RulesFormat, b.RulesFormat);
  t.SupportsModelSwitch = b.SupportsModelSwitch;
  if (std::ranges::find(kAlwaysEnabledIds, t.ID) != kAlwaysEnabledIds.end()) t.Enabled = true;
  if (t.ACPCommand.empty() && IsEmpty(t.ACPArgs) && b.SupportsACP()) {
    t.ACPCommand = b.ACPCommand;
    t.ACPArgs = b.ACPArgs;
  }
}

}  // namespace

const std::vector<CLITool>& BuiltinTools() {
  static const std::vector<CLITool> tools = MakeBuiltinTools();
  return tools;
}

const StringList& BuiltinPreviewExtensions() {
  static const StringList extensions = {
      ".go",
      ".py",
      ".js",
      ".ts",
      ".tsx",
      ".jsx",
      ".rs",
      ".c",
      ".cpp",
      ".cc",
      ".h",
      ".hpp",
      ".java",
      ".cs",
      ".rb",
      ".php",
      ".swift",
      ".kt",
      ".sh",
      ".bash",
      ".zsh",
      ".fish",
      ".ps1",
      ".lua",
      ".r",
      ".scala",
      ".clj",
      ".elm",
      ".ex",
      ".exs",
      ".ml",
      ".hs",
      ".html",
      ".htm",
      ".css",
      ".scss",
      ".less",
      ".sass",
      ".vue",
      ".svelte",
      ".json",
      ".jsonc",
      ".yaml",
      ".yml",
      ".toml",
      ".ini",
      ".cfg",
      ".conf",
      ".xml",
      ".sql",
      ".graphql",
      ".proto",
      ".tf",
      ".hcl",
      ".md",
      ".mdx",
      ".rst",
      ".txt",
      ".log",
      ".csv",
      ".tsv",
      ".env",
      ".gitignore",
      ".gitattributes",
      ".editorconfig",
      ".prettierrc",
      ".dockerfile",
      ".makefile",
  };
  return extensions;
}

const std::vector<ExternalTool>& BuiltinExternalTools() {
  static const std::vector<ExternalTool> tools = {
      {"vscode", "Visual Studio Code", "code", StringList{}},
      {"trae-cn", "Trae CN", "trae", StringList{}},
      {"codebuddy-ide", "CodeBuddy IDE", "codebuddy-ide", StringList{}},
  };
  return tools;
}

const std::vector<Terminal>& BuiltinTerminals() {
  // The desktop's terminal opens in the folder it is started in.
  static const std::vector<Terminal> terminals = {
      {"x-terminal-emulator", "终端", "x-terminal-emulator", StringList{}},
      {"code", "VS Code", "code", StringList{"{DIR}"}},
  };
  return terminals;
}

const std::vector<FileExecutor>& BuiltinFileExecutors() {
  // The file travels as the shell's "$1", never as shell text; the terminal stays open
  // until Enter.
  static const std::vector<FileExecutor> executors = {
      {"python", "运行 Python 脚本", StringList{".py"}, "x-terminal-emulator",
       StringList{"-e", "sh", "-c", R"(python3 "$1"; read -r _)", "sh", "{FILE}"},
       R"(python3 "{FILE}")"},
  };
  return executors;
}

Settings BuiltinSettings() {
  Settings s;
  s.tools = BuiltinTools();
  s.previewExtensions = BuiltinPreviewExtensions();
  s.externalTools = BuiltinExternalTools();
  s.terminals = BuiltinTerminals();
  s.fileExecutors = BuiltinFileExecutors();
  return s;
}

// The order of the steps matters: kinds are filled only after the variable step, so a
// tool stored without a kind gets its variables on the following normalisation.
void ensureDefaults(Settings& s) {
  ApplyScalarDefaults(s);
  FillEmptyLists(s);
  for (CLITool& t : s.tools) FillEnvVars(t);
  for (CLITool& t : s.tools) MigrateTool(t);
  AppendMissingBuiltins(s.tools);
  for (CLITool& t : s.tools) FillKind(t);
  for (CLITool& t : s.tools) MigrateAcpBinary(t);
  for (CLITool& t : s.tools) {
    if (const CLITool* b = FindBuiltin(t.ID)) RefreshFromBuiltin(t, *b);
  }
}

}  // namespace pendrel::settings
