// Records the hub hands to the page and takes from it, with the stores' camelCase keys, as
// the hub writes them: a key marked optional is left out when empty, `| null` is a list
// the hub writes as null when empty. Views read them through the method map (methods.ts).

export interface Topic {
  id: string;
  name: string;
  description: string;
  workDir: string;
  toolId: string;
  modelId: string;
  providerId: string;
  mode: string;
  sessionType: string; // "acp" or "cli" ("" counts as "cli")
  hookCreated: boolean;
  tag: string;
  alias?: string;
  parentId?: string;
  apiProtocol?: string;
  envVars?: Record<string, string>;
  acpConfigOptions?: Record<string, string>;
  lastOutcome?: string;
  lastReplyAt: string;
  lastActivityAt: string;
  createdAt: string;
  updatedAt: string;
}

// The object of "session:state" and "session:state:<id>".
export interface SessionState {
  topicId: string;
  state: string; // "running", "idle", "error", "stopped"
  status: string;
}

export function isAgentTopic(t: Pick<Topic, 'sessionType'>): boolean {
  return t.sessionType === 'acp';
}

// ---- window, settings and logs ----

export interface AppVersionInfo {
  version: string;
  buildDate: string;
}

// A newer release, as the update check and the start-up notice give it.
export interface UpdateInfo {
  version: string;
  url: string;
  notes: string;
}

export interface PlatformInfo {
  os: string;
  arch: string;
}

// ---- prerequisite installer ----

export interface InstallerItem {
  key: string;
  name: string;
  description?: string;
  required: boolean;
  defaultChecked: boolean;
  needsNode: boolean;
  installed: boolean;
}

// Payload of "installer:progress"; an empty item is about the whole task.
export interface InstallerProgress {
  taskId: string;
  item: string;
  status: 'downloading' | 'installing' | 'done' | 'error' | 'skipped';
  message?: string;
  percent?: number;
}

// One AI coding tool of the settings.
export interface CLITool {
  id: string;
  kind: string;
  name: string;
  command: string;
  args: string[] | null;
  enabled: boolean;
  supportsMedia: boolean;
  modelEnvVar: string;
  modelsEnvVar: string;
  apiKeyEnvVar: string;
  baseUrlEnvVar: string;
  enterSeq: string;
  enterDelayMs: number;
  noBracketedPaste: boolean;
  hookWaitMs: number;
  resumeArg: string;
  resumeSubCmd: string;
  jsonModeArgs: string[] | null;
  modelArg: string;
  supportsModelSwitch: boolean;
  acpCommand: string;
  acpArgs: string[] | null;
  acpBinary?: string;
  blockedAcpCommands: string[] | null;
  rulesFile: string;
  rulesDir: string;
  rulesFormat: string;
  setupScript?: string;
}

export interface ExternalTool {
  id: string;
  name: string;
  command: string;
  args: string[] | null;
}

export interface FileExecutor {
  id: string;
  name: string;
  extensions: string[] | null;
  command: string;
  args: string[] | null;
  previewCmd: string;
}

export interface SmartHookConfig {
  enabled: boolean;
  providerId: string;
  model: string;
  fallbackOnError: boolean;
}

// The whole settings document (a type, not an interface, so it reads as a plain record).
export type Settings = {
  defaultWorkDir: string;
  tools: CLITool[];
  previewExtensions: string[];
  externalTools: ExternalTool[];
  terminals: ExternalTool[];
  fileExecutors: FileExecutor[];
  smartHooks: SmartHookConfig;
  closeAction: string;
  tagOrder: string[] | null;
  bridgePort: number;
  agentAuthUrl: string;
  agentId: string;
  agentKey: string;
  agentAutoStart: boolean;
  agentReconnectDelay: string;
  agentPingInterval: string;
  agentHealthPort: number;
  agentLogLevel: string;
  agentLogFile: string;
  sshPathHistory?: string[];
  notifySoundOn?: boolean;
};

// What SaveSettings takes: the hub reads the keys given and keeps its defaults for the rest.
export type SettingsUpdate = Partial<Omit<Settings, 'tools'>> & { tools?: Partial<CLITool>[] };

// A tool's set-up script as the program resolves it: the external file wins over the
// script kept in the settings record; source is '' when the tool has none.
export interface ToolScript {
  content: string;
  source: string;
  externalPath: string;
}

// The agent bridge's listener ("agentbridge:status" carries the same record).
export interface AgentBridgeStatus {
  status: string; // "stopped", "running" or "error"
  port: number;
  address: string;
  error?: string;
  connectedCount: number;
}

// The relay agent as the settings page shows it (GetAgentDetails).
export interface AgentDetails {
  status: 'running' | 'starting' | 'stopped' | 'not_installed';
  installed: boolean;
  connectedCount: number;
  managed: boolean;
  pid: number;
  pids: number[] | null;
  executablePath: string;
  logPath: string;
  startedAt: string; // RFC 3339, empty before the first start
  lastError: string;
}

// ---- projects: rules, modes and the project file ----

export interface UserRules {
  userRules: string;
  machineRules: string;
}

export interface DirectoryRule {
  path: string;
  rules: string;
}

export interface ProjectRules {
  globalRules: string;
  directoryRules: DirectoryRule[] | null;
}

export interface Mode {
  id: string;
  name: string;
  description: string;
}

export interface IntroduceInfo {
  name: string;
  description: string;
}

// .pendrel/project.json; keys this version does not know are kept as they are.
export interface ProjectConfig {
  toolId?: string;
  sessionId?: string;
  sessionIds?: Record<string, string>;
  acpModes?: Record<string, string>;
  runConfig?: RunConfig;
  runConfigs?: RunConfig[];
  cloudPlatform?: unknown;
  sshCreds?: Record<string, { password: string }>;
  sshStartupScript?: string;
  [key: string]: unknown;
}

// One run configuration of project.json; workDir empty: the topic's work directory.
export interface RunConfig {
  name: string;
  command: string;
  workDir?: string;
  isDefault?: boolean;
  preRunScript?: string;
  silentLaunch: boolean;
}

// A local copy of a remote file changed since its last pull, push or skip.
export interface SftpEditPendingItem {
  remotePath: string;
  localPath: string;
  name: string;
  modTime: string;
  size: number;
}

// The "sftp:edit:status" notice of a pull or push.
export interface SftpEditStatus {
  remotePath: string;
  phase: 'pulling' | 'opened' | 'pull_failed' | 'pushed' | 'push_failed';
  info: string;
}

// ---- sessions and topics ----

export type MoveDirection = 'up' | 'down' | 'top' | 'bottom';

export interface ProcessStatus {
  topicId: string;
  topicName: string;
  workDir: string;
  toolName: string;
  sessionType: string; // "cli" or "acp"
  startedAt: string; // RFC 3339 with nanoseconds
}

export interface SessionStateView extends SessionState {
  sessionType: string;
}

export interface TopicAvailability {
  available: boolean;
  reason?: string; // why not, the text StartSession fails with
  assistant?: boolean; // the built-in assistant's topic: its view is the assistant
}

// The context and token figures an agent last reported for its topic.
export interface TopicUsage {
  contextUsed: number;
  contextSize: number;
  inputTokens: number;
  outputTokens: number;
  totalTokens: number;
  cost: number;
  updatedAt: string;
  source: string;
}

// ---- agent conversations ----

export interface TokenUsage {
  inputTokens: number;
  outputTokens: number;
  totalTokens: number;
}

export interface ConvToolInfo {
  id: string;
  tool: string;
  title?: string;
  status: string; // "pending", "running", "completed", "error", "failed" (refused)
  input?: unknown;
  output?: string;
  error?: string;
}

// One item of a conversation as the hub keeps it.
export interface ConversationItem {
  id: string;
  type: string; // "user", "assistant", "thinking", "tool", or a system note's kind
  content: string;
  done: boolean;
  turnId?: string;
  tool?: ConvToolInfo;
  usage?: TokenUsage;
  timestamp?: number; // Unix ms
  durationMs?: number;
  outcome?: string;
}

export interface ChatResponse {
  id: string;
  type: string; // "text" or "thinking"
  content: string;
  at?: number;
}

export interface ChatToolCall {
  id: string;
  responseId?: string;
  tool: string;
  title?: string;
  status: string;
  input?: string;
  output?: string;
  error?: string;
  at?: number;
}

export interface ChatTurnItem {
  type: string; // "text", "thinking" or "tool"
  response?: ChatResponse;
  tool?: ChatToolCall;
}

// A stored turn of the day files.
export interface ChatTurn {
  id: string;
  question: string;
  timestamp: string;
  durationMs?: number;
  responses: ChatResponse[] | null;
  toolCalls: ChatToolCall[] | null;
  items?: ChatTurnItem[];
  usage?: TokenUsage;
  modelId?: string;
  source?: string;
  outcome?: string;
}

export interface ChatHistory {
  turns: ChatTurn[] | null;
}

export interface QueueItem {
  id: string;
  text: string;
  turnId: string;
  source: string; // "local", "remote", "timer" or a bridge's own source
  paused: boolean;
}

// ---- history views and search ----

export interface HistoryWindow {
  turns: ChatTurn[] | null;
  anchorTurnId: string;
  firstTurnId: string;
  lastTurnId: string;
  hasMoreBefore: boolean;
  hasMoreAfter: boolean;
  hasLive: boolean;
}

export interface ItemsWindow {
  items: ConversationItem[] | null;
  firstTurnId: string;
  lastTurnId: string;
  hasMoreBefore: boolean;
  hasMoreAfter: boolean;
  hasLive: boolean;
}

// Which parts of a turn a search looks at; null means all of them.
export interface SearchFields {
  question?: boolean;
  response?: boolean;
  thinking?: boolean;
  tool?: boolean;
}

export interface SearchResult {
  topicId: string;
  topicName: string;
  turnId: string;
  question: string;
  answer: string;
  timestamp: string;
  matchType: string;
  matchField: string;
}

export interface SearchPage {
  results: SearchResult[];
  hasMore: boolean;
  total: number;
  query: string;
  terms: string[];
}

export interface TopicQuestion {
  turnId: string;
  question: string;
  answer: string;
  timestamp: number; // Unix ms
}

// One row of the recent-chats list or of the conversation search.
export interface GlobalChatEntry {
  topicId: string;
  parentId?: string;
  topicName: string;
  workDir: string;
  sessionType: string;
  sender: string;
  timeStr: string;
  lastActivityTime: string;
  preview: string;
  aiReplyTime: string;
  aiReplyPreview: string;
}

export interface TopicImageRef {
  path: string;
  topicId: string;
  turnId: string;
  timestamp: number; // Unix ms
  questionSnippet: string;
  from: string;
}

// ---- model providers ----

export interface ModelInfo {
  id: string;
  displayName?: string;
  modelType?: string; // "" for a chat model, "embedding", "rerank"
  contextLen: number; // thousands of tokens, 0 when not stated
  outputLen: number; // thousands of tokens, 0 when not stated
  tags: string[] | null; // out of "vision", "tools", "reasoning", "embedding"
}

// A provider row as the store keeps it (what AddCustomProvider takes).
export interface Provider {
  id: string;
  name: string;
  description: string;
  icon: string;
  color: string; // "#" and six hex digits
  defaultHost: string;
  defaultAnthropicHost?: string;
  defaultResponsesHost?: string;
  docsUrl: string;
  apiType: string; // "openai", "anthropic", "google", "ollama" (custom rows may say "custom")
  models: ModelInfo[] | null;
  isCustom: boolean;
}

// The user's settings for one provider (what SaveProviderConfig takes).
export interface UserProviderConfig {
  providerId: string;
  apiKey: string;
  host: string; // replaces defaultHost when not empty
  anthropicHost?: string;
  responsesHost?: string;
  apiType: string;
  models: ModelInfo[] | null;
  hasModels: boolean; // the models replace the provider's own list
}

// One provider with the user's settings applied: apiType and models are the effective
// ones, host and the key are the user's own (empty when the user set none).
export interface ProviderView extends Provider {
  cloud: boolean;
  apiKey: string;
  host: string;
  anthropicHost?: string;
  responsesHost?: string;
  hasModels: boolean;
}

// null: the probe could not decide.
export interface ModelProbeResult {
  exists: boolean | null;
  tools: boolean | null;
  vision: boolean | null;
  notes?: string;
}

// The built-in assistant's configuration of a work directory (AgentGetConfig).
export interface AgentConfig {
  models: { providerId: string; modelId: string }[];
  temperature: number;
  maxTokens: number;
  systemPrompt: string;
  enableSearch: boolean;
  execMode: string; // "auto" offers the shell tool; "confirm" and "disabled" do not
  searchApiKey: string;
}

// One stored message of the built-in assistant, also the payload of "agent:user:" and
// "agent:done:".
export interface AgentMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  modelId: string;
  keyInfo: string;
  createdAt: string;
}

// A project proposed by a model from a free description (SmartAnalyzeProject); nothing is
// created on disk.
export interface SmartCreateResult {
  name: string;
  description: string;
  workDir: string; // the settings' default work folder (else home) joined with the folder name
  mode: string; // "simple" | "project" | "large"
}

// A scheduled prompt (ListTimers, CreateTimer...). The keys of other schedule kinds are
// absent; times are Unix milliseconds.
export type SchedType = 'once' | 'daily' | 'weekday' | 'weekly' | 'monthly' | 'yearly' | 'interval' | 'cron';
export interface Timer {
  id: string;
  name: string;
  topicId: string;
  prompt: string;
  enabled: boolean;
  modelId?: string;
  schedType: SchedType | string;
  time?: string; // "HH:MM"
  weekdays?: number[]; // 0 = Sunday
  dayOfMonth?: number;
  month?: number;
  date?: string; // "YYYY-MM-DD"
  everyMinutes?: number;
  cron?: string;
  lastRunAt?: number;
  lastStatus?: string; // "success" | "failed" | "skipped"
  nextRunAt?: number;
  createdAt: number;
  updatedAt: number;
}

// One firing of a timer, also the payload of "timer:run" (whose id is empty).
export interface TimerRun {
  id: string;
  timerId: string;
  timerName: string;
  topicId: string;
  firedAt: number;
  status: string; // "success" | "failed" | "skipped"
  phase?: string; // "launch" | "timeout" | "verify"
  outcome?: string;
  error?: string;
  turnId?: string;
}

export interface SchedulerConfig {
  keepAwake: boolean;
  judgeProvider?: string;
  judgeModel?: string;
  lastViewedFailuresAt?: number;
}

// One row of a file listing, of the recent files or of an information answer.
export interface FileEntry {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
  modTime: string;
  fileType: 'dir' | 'image' | 'code' | 'pdf' | 'text' | 'binary';
  ext: string;
  isLocalSpecial?: boolean;
  localNote?: string;
}

// A text preview: at most the first 1 MiB of a file.
export interface FileContentResult {
  content: string;
  truncated: boolean;
  totalSize: number;
}

// A prompt skill: global (skills.json and its file in the data directory) or project (a
// Markdown file in the work directory's .pendrel/skills; id "project:<file>").
export interface Skill {
  id: string;
  name: string;
  content: string;
  scope?: 'global' | 'project' | string;
  filePath?: string;
  icon?: string;
  order: number;
  createdAt: number;
  updatedAt: number;
}

// The cloud account as the page sees it (CloudGetState).
export interface CloudUser {
  id: number;
  username: string;
  display_name: string;
  email?: string;
}
export interface CloudState {
  apiBase: string;
  loggedIn: boolean;
  user?: CloudUser;
  cloudProviders: string[] | null; // ids of the synced providers
}

// A command setting that the last sync down changed (CloudSyncedCommands).
export interface SyncedCommand {
  section: 'tools' | 'externalTools' | 'terminals' | 'fileExecutors';
  id: string;
  name: string;
  field: string;
  local: unknown; // null: the entry came from the cloud
  cloud: unknown;
  existedLocally: boolean;
}
