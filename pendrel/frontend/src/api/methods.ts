// Every hub operation the page can call by name (pendrel/app/bindings.cpp binds them), with
// its arguments and the JSON of its answer; null is the answer of an operation that
// answers nothing. The hub reads a null text argument as an empty text.
//
// A unit test of pendrel/app reads this file and compares it with the binding table, so
// keep one entry per operation, `Name: { args: [label: Type, ...]; result: Type };`, in
// the table's order and groups.
import type {
  AgentBridgeStatus,
  AgentConfig,
  AgentDetails,
  AgentMessage,
  AppVersionInfo,
  ChatHistory,
  ChatTurn,
  CloudState,
  ConversationItem,
  FileContentResult,
  FileEntry,
  FileExecutor,
  GlobalChatEntry,
  HistoryWindow,
  IntroduceInfo,
  ItemsWindow,
  Mode,
  ModelInfo,
  ModelProbeResult,
  MoveDirection,
  PlatformInfo,
  InstallerItem,
  ProcessStatus,
  ProjectConfig,
  ProjectRules,
  Provider,
  ProviderView,
  RunConfig,
  QueueItem,
  SearchFields,
  SearchPage,
  SearchResult,
  SessionStateView,
  Settings,
  Skill,
  SyncedCommand,
  SettingsUpdate,
  SchedulerConfig,
  SftpEditPendingItem,
  SmartCreateResult,
  ToolScript,
  Topic,
  TopicAvailability,
  TopicImageRef,
  TopicQuestion,
  Timer,
  TimerRun,
  TopicUsage,
  UpdateInfo,
  UserProviderConfig,
  UserRules,
} from './types';

export interface Methods {
  // Window and identity.
  GetInstanceID: { args: []; result: string };
  GetAppVersion: { args: []; result: AppVersionInfo };
  GetCloseAction: { args: []; result: string };
  SetCloseAction: { args: [action: string]; result: null };
  HideWindow: { args: []; result: null };
  MinimizeWindow: { args: []; result: null };
  ShowWindow: { args: []; result: null };
  QuitApp: { args: []; result: null };
  GetUpdateInfo: { args: []; result: UpdateInfo | null };
  StartApplyUpdate: { args: [url: string]; result: null };
  GetAgentFingerprint: { args: []; result: string };
  // Settings.
  GetSettings: { args: []; result: Settings };
  SaveSettings: { args: [settings: SettingsUpdate]; result: null };
  GetTagOrder: { args: []; result: string[] | null };
  SetTagOrder: { args: [order: string[] | null]; result: null };
  GetSSHPathHistory: { args: []; result: string[] };
  AddSSHPathHistory: { args: [path: string]; result: null };
  DeleteSSHPathHistory: { args: [path: string]; result: null };
  // Project configuration and SSH credentials.
  ClearTopicSession: { args: [topicId: string]; result: null };
  GetProjectConfig: { args: [topicId: string]; result: ProjectConfig };
  SaveProjectConfig: { args: [topicId: string, config: ProjectConfig]; result: null };
  SaveSSHCredentials: { args: [topicId: string, key: string, password: string]; result: null };
  SaveSSHCredentialsByWorkDir: { args: [workDir: string, key: string, password: string]; result: null };
  HasSSHCredentials: { args: [topicId: string, key: string]; result: boolean };
  DeleteSSHCredentials: { args: [topicId: string, key: string]; result: null };
  GetSSHStartupScript: { args: [topicId: string]; result: string };
  SaveSSHStartupScript: { args: [topicId: string, script: string]; result: null };
  SaveSSHStartupScriptByWorkDir: { args: [workDir: string, script: string]; result: null };
  // Rules, hooks, modes and set-up scripts.
  GetUserRules: { args: []; result: UserRules };
  SaveUserRules: { args: [rules: UserRules]; result: null };
  GetProjectRules: { args: [topicId: string]; result: ProjectRules };
  SaveProjectRules: { args: [topicId: string, rules: ProjectRules]; result: null };
  GenerateRuleFiles: { args: [topicId: string]; result: null };
  CheckExistingHooks: { args: [dir: string]; result: boolean };
  GetHookContent: { args: [topicId: string, name: string]; result: string };
  SaveHookContent: { args: [topicId: string, name: string, content: string]; result: null };
  GetHookNames: { args: []; result: string[] };
  GetModes: { args: []; result: Mode[] };
  GetToolScript: { args: [toolId: string]; result: ToolScript };
  SaveToolScript: { args: [toolId: string, content: string]; result: null };
  // Terminal sessions.
  StartSession: { args: [topicId: string]; result: null };
  StopSession: { args: [topicId: string]; result: null };
  IsSessionRunning: { args: [topicId: string]; result: boolean };
  GetTopicAvailability: { args: [topicId: string]; result: TopicAvailability };
  SendInput: { args: [topicId: string, data: string]; result: null };
  ResizeTerminal: { args: [topicId: string, cols: number, rows: number]; result: null };
  SendChatMessage: { args: [topicId: string, text: string, source: string]; result: null };
  GetProcessList: { args: []; result: ProcessStatus[] };
  GetAllSessionStates: { args: []; result: SessionStateView[] };
  GetInputHistory: { args: [topicId: string]; result: string[] };
  RunStartupHooks: { args: [topicId: string]; result: null };
  // Topics.
  ListTopics: { args: []; result: Topic[] };
  ListSubTopics: { args: [parentId: string]; result: Topic[] | null };
  CreateTopic: {
    args: [
      name: string,
      description: string,
      workDir: string,
      toolId: string,
      modelId: string,
      providerId: string,
      mode: string,
      sessionType: string,
      overwriteHooks: boolean,
    ];
    result: Topic;
  };
  ImportTopic: {
    args: [
      name: string,
      description: string,
      workDir: string,
      toolId: string,
      modelId: string,
      providerId: string,
      mode: string,
      sessionType: string,
    ];
    result: Topic;
  };
  ParseIntroduceMD: { args: [folder: string]; result: IntroduceInfo };
  CreateSubTopic: { args: [parentId: string, name: string]; result: Topic };
  DeleteTopic: { args: [id: string]; result: null };
  RenameTopic: { args: [id: string, name: string]; result: null };
  UpdateTopicAlias: { args: [id: string, alias: string]; result: null };
  UpdateTopicAliasInfo: { args: [id: string, alias: string, description: string]; result: null };
  MoveTopic: { args: [id: string, direction: MoveDirection]; result: null };
  ReorderTopics: { args: [ids: string[]]; result: null };
  UpdateTopicInfo: { args: [id: string, name: string, description: string]; result: Topic };
  UpdateTopicModel: { args: [id: string, modelId: string, providerId: string]; result: Topic };
  UpdateTopicSessionType: { args: [id: string, sessionType: string]; result: Topic };
  UpdateTopicTag: { args: [id: string, tag: string]; result: Topic };
  UpdateTopicAdvanced: { args: [id: string, apiProtocol: string, envVars: Record<string, string>]; result: Topic };
  UpdateTopicToolAndModel: { args: [id: string, toolId: string, modelId: string, providerId: string]; result: Topic };
  UpdateTopicTool: { args: [id: string, toolId: string]; result: Topic };
  MigrateTopicWorkDir: { args: [id: string, newWorkDir: string]; result: null };
  UpdateTopicSSHEndpoint: { args: [id: string, newWorkDir: string, password: string]; result: null };
  GetAllTags: { args: []; result: string[] };
  GetTopicUsage: { args: [id: string]; result: TopicUsage | null };
  GetAllTopicUsage: { args: []; result: Record<string, TopicUsage> };
  GetTopicSessionID: { args: [id: string]; result: string };
  OpenSessionDir: { args: [id: string]; result: null };
  // Agent bridge.
  GetAgentBridgeStatus: { args: []; result: AgentBridgeStatus };
  StartAgentBridge: { args: []; result: null };
  StopAgentBridge: { args: []; result: null };
  RestartAgentBridge: { args: []; result: null };
  NotifyQueueChanged: { args: [topicId: string, action: string, texts: string[] | null]; result: null };
  // Relay-agent process control.
  GenerateAgentID: { args: []; result: string };
  GetAgentDetails: { args: []; result: AgentDetails };
  GetAgentOutput: { args: [maxBytes: number]; result: string };
  StartAgent: { args: []; result: null };
  StopAgent: { args: []; result: null };
  GetAgentStatusInfo: { args: []; result: string };
  ToggleAgent: { args: []; result: string };
  AutoStartAgent: { args: []; result: null };
  // Agent-protocol prompts and conversations. The setters answer the agent's reply as JSON text.
  ACPSendPrompt: { args: [topicId: string, text: string, modelId: string, turnId: string, source: string]; result: null };
  ACPGetConversation: { args: [topicId: string]; result: ConversationItem[] };
  ACPGetCurrentTurn: { args: [topicId: string]; result: ConversationItem[] | null };
  ACPGetItemByID: { args: [topicId: string, itemId: string]; result: ConversationItem | null };
  ACPLoadPreviousTurns: { args: [topicId: string, count: number]; result: ConversationItem[] };
  ACPRecordSystemNote: { args: [topicId: string, kind: string, content: string]; result: null };
  ACPIsBusy: { args: [topicId: string]; result: boolean };
  ACPRespondPermission: { args: [topicId: string, requestId: string, optionId: string]; result: null };
  ACPCancel: { args: [topicId: string]; result: null };
  ACPAuthSelect: { args: [topicId: string, methodId: string]; result: null };
  ACPSetModel: { args: [topicId: string, modelId: string, providerId: string]; result: string };
  ACPSetMode: { args: [topicId: string, modeId: string]; result: string };
  ACPSetConfigOption: { args: [topicId: string, configId: string, value: string]; result: string };
  ACPLoadHistory: { args: [topicId: string]; result: ChatHistory };
  ACPSaveTurn: { args: [topicId: string, turn: ChatTurn]; result: null };
  ACPUpdateLastTurn: { args: [topicId: string, turn: ChatTurn]; result: null };
  RunACPStartupHooks: { args: [topicId: string]; result: null };
  // Agent-protocol prompt queue.
  ACPQueueGet: { args: [topicId: string]; result: QueueItem[] };
  ACPQueueEnqueue: { args: [topicId: string, text: string, turnId: string]; result: string };
  ACPQueueRemove: { args: [topicId: string, itemId: string]; result: null };
  ACPQueueSetPaused: { args: [topicId: string, itemId: string, paused: boolean]; result: null };
  ACPQueueEdit: { args: [topicId: string, itemId: string, text: string]; result: null };
  ACPQueueMove: { args: [topicId: string, itemId: string, newIndex: number]; result: null };
  ACPQueueKick: { args: [topicId: string]; result: null };
  ACPQueueClear: { args: [topicId: string]; result: null };
  // Chat-history views and search.
  GetHistoryWindow: { args: [topicId: string, anchorTurnId: string, before: number, after: number]; result: HistoryWindow };
  ACPGetHistoryItemsWindow: { args: [topicId: string, anchorTurnId: string, before: number, after: number]; result: ItemsWindow };
  GetSearchTurnContext: { args: [topicId: string, turnId: string, count: number]; result: ChatTurn[] };
  SearchChatHistoryPaged: {
    args: [topicIds: string[], query: string, fields: SearchFields | null, offset: number, pageSize: number];
    result: SearchPage;
  };
  SearchChatHistory: { args: [topicId: string, query: string, fields: SearchFields | null]; result: SearchResult[] };
  ACPListTopicQuestions: { args: [topicId: string, limit: number, maxLength: number]; result: TopicQuestion[] };
  // Transcript views, recent chats and images.
  GetTerminalHistory: { args: [topicId: string]; result: string };
  GetRecentChatHistory: { args: [topicId: string, count: number]; result: string };
  GetChatLogPath: { args: [topicId: string]; result: string };
  GetRecentChatsGlobal: { args: [limit: number]; result: GlobalChatEntry[] };
  SearchConversations: { args: [query: string, limit: number]; result: GlobalChatEntry[] };
  ListTopicImages: { args: [topicId: string]; result: TopicImageRef[] };
  // Built-in assistant.
  AgentSendMessage: { args: [topicId: string, text: string]; result: null };
  AgentStopStream: { args: [topicId: string]; result: null };
  AgentGetHistory: { args: [topicId: string]; result: AgentMessage[] | null };
  AgentClearHistory: { args: [topicId: string]; result: null };
  AgentGetConfig: { args: [topicId: string]; result: AgentConfig };
  AgentSaveConfig: { args: [topicId: string, config: AgentConfig]; result: null };
  // Logs.
  GetLogDir: { args: []; result: string };
  OpenLogDir: { args: []; result: null };
  WriteFrontendLog: { args: [line: string]; result: null };
  GetRecentLogs: { args: [kind: string]; result: string };
  GetPlatformInfo: { args: []; result: PlatformInfo };
  // Repair of Claude Code session files.
  FixSessionThinking: { args: [sessionId: string]; result: string };
  CleanSessionImages: { args: [sessionId: string]; result: string };
  // Prerequisite installer.
  InstallerListItems: { args: []; result: InstallerItem[] };
  InstallerInstall: { args: [keys: string[], mirror: string]; result: string };
  InstallerCancel: { args: []; result: null };
  // Model providers.
  GetAllProviders: { args: []; result: ProviderView[] | null };
  SaveProviderConfig: { args: [config: UserProviderConfig]; result: null };
  AddCustomProvider: { args: [provider: Provider]; result: null };
  DeleteCustomProvider: { args: [providerId: string]; result: null };
  FetchModelsFromAPI: { args: [providerId: string]; result: string[] | null };
  TestProviderConnection: { args: [providerId: string]; result: string };
  ProbeModel: { args: [providerId: string, modelId: string]; result: ModelProbeResult };
  GetBuiltinModels: { args: [providerId: string]; result: ModelInfo[] | null };
  // One-shot model calls.
  SmartAnalyzeProject: { args: [providerId: string, modelId: string, description: string]; result: SmartCreateResult };
  SmartGenerateScript: {
    args: [providerId: string, modelId: string, kind: string, context: string, intent: string];
    result: string;
  };
  // Prompt skills.
  ListSkillsForTopic: { args: [topicId: string]; result: Skill[] | null };
  MaterializeSkill: { args: [topicId: string, skillId: string]; result: string };
  ListSkills: { args: []; result: Skill[] | null };
  SaveSkill: { args: [skill: Skill]; result: Skill };
  DeleteSkill: { args: [skillId: string]; result: null };
  ReorderSkills: { args: [ids: string[]]; result: null };
  SmartCreateSkill: {
    args: [providerId: string, modelId: string, request: string, existingName: string, existingContent: string];
    result: Skill;
  };
  // Cloud account and sync.
  CloudGetState: { args: []; result: CloudState };
  CloudSetAPIBase: { args: [base: string]; result: null };
  CloudLogin: { args: [base: string, username: string, password: string]; result: null };
  CloudRegister: {
    args: [base: string, username: string, password: string, displayName: string, email: string];
    result: null;
  };
  CloudLogout: { args: []; result: null };
  CloudUploadProvider: { args: [providerId: string]; result: null };
  CloudDeleteProvider: { args: [providerId: string]; result: null };
  CloudUploadCommonConfig: { args: []; result: null };
  CloudSyncDown: { args: []; result: null };
  CloudSyncedCommands: { args: []; result: SyncedCommand[] | null };
  // Timers.
  ListTimers: { args: []; result: Timer[] | null };
  CreateTimer: { args: [timer: Timer]; result: Timer };
  UpdateTimer: { args: [timer: Timer]; result: Timer };
  DeleteTimer: { args: [timerId: string]; result: null };
  SetTimerEnabled: { args: [timerId: string, enabled: boolean]; result: null };
  RunTimerNow: { args: [timerId: string]; result: null };
  ListTimerRuns: { args: [limit: number, status: string]; result: TimerRun[] | null };
  CountUnseenTimerFailures: { args: []; result: number };
  MarkTimerFailuresSeen: { args: []; result: null };
  GetSchedulerConfig: { args: []; result: SchedulerConfig };
  SetSchedulerConfig: { args: [config: SchedulerConfig]; result: null };
  SmartCreateTimer: { args: [providerId: string, modelId: string, description: string]; result: Timer };
  // File panel.
  ListDirectory: { args: [folder: string]; result: FileEntry[] | null };
  ListRecentFiles: { args: [root: string, offset: number, limit: number]; result: FileEntry[] | null };
  ReadFileContent: { args: [path: string]; result: FileContentResult };
  GetFileInfo: { args: [path: string]; result: FileEntry };
  FileExists: { args: [path: string]; result: boolean };
  ListFilesRecursive: { args: [folder: string]; result: string[] | null };
  SearchEntries: { args: [folder: string, query: string]; result: string[] | null };
  RenameFile: { args: [path: string, newName: string]; result: null };
  DeleteFile: { args: [path: string, permanent: boolean]; result: null };
  CheckCopyConflicts: { args: [sources: string[], dest: string]; result: string[] | null };
  CopyPathToDir: { args: [source: string, dest: string, topicId: string]; result: null };
  SSHClipUpload: { args: [topicId: string, localFile: string]; result: string };
  SaveTempImage: { args: [bytes: number[] | string]; result: string };
  ReadImageAsBase64: { args: [path: string]; result: string };
  // Clipboard: PNG bytes come as base64 text.
  GetClipboardFiles: { args: []; result: string[] | null };
  GetClipboardImage: { args: []; result: string | null };
  SetClipboardFiles: { args: [paths: string[]]; result: null };
  ClipboardToolAvailable: { args: []; result: boolean };
  ReadLocalImageFile: { args: [path: string]; result: null };
  PasteClipboardFilesInto: { args: [folder: string]; result: string[] };
  SelectDirectory: { args: [defaultDir: string]; result: string };
  SelectFile: { args: []; result: string };
  // Desktop launchers.
  OpenWithDefault: { args: [path: string]; result: null };
  RunExecutableFile: { args: [path: string]; result: null };
  IsExecutableFile: { args: [path: string]; result: boolean };
  OpenURL: { args: [url: string]; result: null };
  OpenInExplorer: { args: [path: string]; result: null };
  OpenWithNotepad: { args: [path: string]; result: null };
  OpenWindowsProperties: { args: [path: string]; result: null };
  ShowShellContextMenu: { args: [path: string]; result: null };
  OpenTerminalDetected: { args: [folder: string]; result: null };
  OpenWithExternalTool: { args: [toolId: string, path: string]; result: null };
  OpenTerminalAt: { args: [folder: string, terminalId: string]; result: null };
  ExecuteFile: { args: [path: string, executorId: string]; result: null };
  GetFileExecutors: { args: [ext: string]; result: FileExecutor[] | null };
  RunCommandInDir: { args: [topicId: string, command: string]; result: null };
  RunShellCommandInDir: { args: [folder: string, command: string]; result: null };
  // Remote editing through local copies.
  SftpEditPending: { args: []; result: SftpEditPendingItem[] | null };
  SftpEditConfirmPush: { args: [remotePath: string]; result: null };
  SftpEditSkip: { args: [remotePath: string]; result: null };
  // Run configurations.
  HasRunConfig: { args: [topicId: string]; result: boolean };
  GetRunConfigs: { args: [topicId: string]; result: RunConfig[] | null };
  SaveRunConfigs: { args: [topicId: string, list: RunConfig[] | null]; result: null };
  RunProject: { args: [topicId: string]; result: null };
  RunProjectByName: { args: [topicId: string, name: string]; result: null };
  // Directory watchers.
  StartWatch: { args: [topicId: string]; result: null };
  StopWatch: { args: [topicId: string]; result: null };
  WatchAddDir: { args: [topicId: string, folder: string]; result: null };
  WatchRemoveDir: { args: [topicId: string, folder: string]; result: null };
}

export type Method = keyof Methods;
export type Args<M extends Method> = Methods[M]['args'];
export type Result<M extends Method> = Methods[M]['result'];

// One call written down before it is made, for code that plans a series of calls.
export type HubCall = { [M in Method]: { method: M; args: Args<M> } }[Method];
