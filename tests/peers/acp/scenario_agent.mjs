#!/usr/bin/env node
// A scenario agent on the same SDK as its example agent, for the client behaviours the
// example lacks. Flags (argv):
//   --auth  two sign-in methods; session/new fails with "Authentication required" until
//           authenticate succeeded (authenticate announces a sign-in URL first)
//   --fork  announces sessionCapabilities.fork; session/fork answers "<parent>-fork"
// Always: session/load (replays an old user message, an old answer and the command list
// before answering), configOptions with mode and model lists, no
// session/set_config_option (the SDK answers -32601), session/set_mode and
// session/set_model instead.
// A prompt's text picks its turn:
//   "usage"  a usage_update, one answer chunk, a result carrying usage
//   "late"   one answer chunk and the result; ~300 ms later another chunk, ~800 ms after
//            the result the end of that message (agent_message_end)
//   "crash"  one answer chunk, then the process exits in the middle of the turn
//   "files <JSON>"  the JSON is a list of file requests {method, path, content?} sent to
//            the client one after the other; one answer chunk then holds the JSON list of
//            their results: {result} or {error: {code, message}}
//   other    one answer chunk "echo: <text>"
import * as acp from "@agentclientprotocol/sdk";
import { Readable, Writable } from "node:stream";

const flags = new Set(process.argv.slice(2));
const needsAuth = flags.has("--auth");
const canFork = flags.has("--fork");

const authMethods = [
  { id: "browser-login", name: "Browser login", description: "Sign in in the browser" },
  { id: "api-key", name: "API key", description: null },
];
const modes = [
  { value: "code", name: "Code" },
  { value: "plan", name: "Plan", description: "Think before editing" },
];
const models = [
  { value: "fast-1", name: "Fast one" },
  { value: "deep-2", name: "Deep two" },
];

let authenticated = false;
let sessionSeq = 0;
const sessions = new Map(); // session id -> { mode, model }

function configOptions(state) {
  return [
    { id: "mode", name: "Mode", category: "mode", type: "select", currentValue: state.mode, options: modes },
    { id: "model", name: "Model", category: "model", type: "select", currentValue: state.model, options: models },
  ];
}

function openSession(id) {
  const state = { mode: "code", model: "fast-1" };
  sessions.set(id, state);
  return state;
}

function sessionOf(id) {
  const state = sessions.get(id);
  if (!state) throw acp.RequestError.invalidParams({ sessionId: id }, `Session ${id} not found`);
  return state;
}

const update = (cx, sessionId, body) => cx.notify("session/update", { sessionId, update: body });
const chunk = (cx, sessionId, text) =>
  update(cx, sessionId, { sessionUpdate: "agent_message_chunk", content: { type: "text", text } });
const later = (ms, fn) => setTimeout(() => fn().catch(() => {}), ms);

async function fileRequests(cx, sessionId, requests) {
  const results = [];
  for (const { method, path, content } of requests) {
    const params = content === undefined ? { sessionId, path } : { sessionId, path, content };
    try {
      results.push({ result: await cx.request(method, params) });
    } catch (e) {
      results.push({ error: { code: e.code, message: e.message } });
    }
  }
  return results;
}

async function prompt(params, cx) {
  sessionOf(params.sessionId);
  const text = params.prompt.filter((b) => b.type === "text").map((b) => b.text).join("");
  const id = params.sessionId;
  if (text.startsWith("files ")) {
    const results = await fileRequests(cx, id, JSON.parse(text.slice("files ".length)));
    await chunk(cx, id, JSON.stringify(results));
    return { stopReason: "end_turn" };
  }
  switch (text.trim()) {
    case "usage":
      await update(cx, id, {
        sessionUpdate: "usage_update",
        used: 5000,
        size: 200000,
        cost: { amount: 0.12, currency: "USD" },
      });
      await chunk(cx, id, "counted");
      return { stopReason: "end_turn", usage: { inputTokens: 100, outputTokens: 20, totalTokens: 120 } };
    case "late":
      await chunk(cx, id, "first part");
      later(300, () => chunk(cx, id, " late tail"));
      later(800, () => update(cx, id, { sessionUpdate: "agent_message_end" }));
      return { stopReason: "end_turn" };
    case "crash":
      await chunk(cx, id, "about to fall over");
      setTimeout(() => process.exit(3), 100);
      return new Promise(() => {}); // never answered
    default:
      await chunk(cx, id, `echo: ${text}`);
      return { stopReason: "end_turn" };
  }
}

const input = Writable.toWeb(process.stdout);
const output = Readable.toWeb(process.stdin);
acp
  .agent({ name: "scenario-agent" })
  .onRequest("initialize", () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: true, sessionCapabilities: canFork ? { fork: {} } : {} },
    authMethods: needsAuth ? authMethods : [],
  }))
  .onRequest("authenticate", async (ctx) => {
    if (!authMethods.some((m) => m.id === ctx.params.methodId)) {
      throw acp.RequestError.invalidParams({}, `unknown method ${ctx.params.methodId}`);
    }
    await ctx.client.notify("pendrel_test/auth_url", { url: "https://login.example.test/device" });
    authenticated = true;
    return {};
  })
  .onRequest("session/new", () => {
    if (needsAuth && !authenticated) throw acp.RequestError.authRequired();
    const id = `scenario-${++sessionSeq}`;
    return { sessionId: id, configOptions: configOptions(openSession(id)) };
  })
  .onRequest("session/load", async (ctx) => {
    const id = ctx.params.sessionId;
    const state = openSession(id);
    await update(ctx.client, id, {
      sessionUpdate: "user_message_chunk",
      content: { type: "text", text: "old question" },
    });
    await chunk(ctx.client, id, "old answer");
    await update(ctx.client, id, {
      sessionUpdate: "available_commands_update",
      availableCommands: [{ name: "review", description: "Review the change", input: null }],
    });
    return { configOptions: configOptions(state) };
  })
  .onRequest("session/fork", (ctx) => {
    const id = `${ctx.params.sessionId}-fork`;
    return { sessionId: id, configOptions: configOptions(openSession(id)) };
  })
  .onRequest("session/set_mode", async (ctx) => {
    const state = sessionOf(ctx.params.sessionId);
    state.mode = ctx.params.modeId;
    await update(ctx.client, ctx.params.sessionId, {
      sessionUpdate: "current_mode_update",
      currentModeId: state.mode,
    });
    return {};
  })
  .onRequest("session/set_model", (p) => p, (ctx) => {
    const state = sessionOf(ctx.params.sessionId);
    state.model = ctx.params.modelId;
    return { configOptions: configOptions(state) };
  })
  .onRequest("session/prompt", (ctx) => prompt(ctx.params, ctx.client))
  .onNotification("session/cancel", () => {})
  .connect(acp.ndJsonStream(input, output));
