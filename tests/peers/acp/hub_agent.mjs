#!/usr/bin/env node
// An agent for the hub's tests, on the same SDK as the example agent. Flags (argv):
//   --no-models  announces no model list (no configOptions, no models)
//   --fork       announces sessionCapabilities.fork
// Every session announces the commands "compact" and "review" shortly after it opens.
// A prompt's text picks its turn:
//   "slow <ms>"  one chunk "working", then waits <ms> or until cancelled (stopReason
//                "cancelled" then)
//   "tool"       a tool call (pending, then completed) and a chunk "done"
//   "perm"       a tool call "call_p" and its permission request (allow_once / reject_once);
//                when allowed the tool completes, when refused or dismissed nothing more is
//                said of it (as the SDK's example agent does); then a chunk naming the
//                outcome, e.g. "outcome: selected allow" or "outcome: cancelled"
//   "think"      a thought chunk "pondering" and a chunk "thought done"
//   "usage"      a usage_update (5000 of 200000) and a chunk "counted"
//   "crash"      one chunk, then the process exits in the middle of the turn
//   other        one chunk "echo: <text>" (the text cut to 200 characters)
import * as acp from "@agentclientprotocol/sdk";
import { Readable, Writable } from "node:stream";

const flags = new Set(process.argv.slice(2));
const withModels = !flags.has("--no-models");
const canFork = flags.has("--fork");

const modes = [
  { value: "code", name: "Code" },
  { value: "plan", name: "Plan" },
];
const models = [
  { value: "fast-1", name: "Fast one" },
  { value: "deep-2", name: "Deep two" },
];
let sessionSeq = 0;
const sessions = new Map(); // id -> { mode, model, cancel }

function configOptions(state) {
  const opts = [{ id: "mode", name: "Mode", category: "mode", type: "select", currentValue: state.mode, options: modes }];
  if (withModels) {
    opts.push({ id: "model", name: "Model", category: "model", type: "select", currentValue: state.model, options: models });
  }
  return opts;
}

const update = (cx, sessionId, body) => cx.notify("session/update", { sessionId, update: body });
const chunk = (cx, sessionId, text) =>
  update(cx, sessionId, { sessionUpdate: "agent_message_chunk", content: { type: "text", text } });

function openSession(cx, id) {
  const state = { mode: "code", model: "fast-1", cancel: null };
  sessions.set(id, state);
  setTimeout(() => {
    update(cx, id, {
      sessionUpdate: "available_commands_update",
      availableCommands: [
        { name: "compact", description: "Compact the context", input: null },
        { name: "review", description: "Review the change", input: null },
      ],
    }).catch(() => {});
  }, 50);
  return state;
}

function sessionOf(id) {
  const state = sessions.get(id);
  if (!state) throw acp.RequestError.invalidParams({ sessionId: id }, `Session ${id} not found`);
  return state;
}

async function prompt(params, cx) {
  const state = sessionOf(params.sessionId);
  const text = params.prompt.filter((b) => b.type === "text").map((b) => b.text).join("");
  const id = params.sessionId;
  const word = text.trim();
  if (word.startsWith("slow ")) {
    await chunk(cx, id, "working");
    const ms = Number(word.slice(5)) || 1000;
    const cancelled = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), ms);
      state.cancel = () => {
        clearTimeout(timer);
        resolve(true);
      };
    });
    state.cancel = null;
    if (cancelled) return { stopReason: "cancelled" };
    await chunk(cx, id, " finished");
    return { stopReason: "end_turn" };
  }
  switch (word) {
    case "tool":
      await update(cx, id, { sessionUpdate: "tool_call", toolCallId: "call_1", title: "Reading file", kind: "read", status: "pending" });
      await update(cx, id, {
        sessionUpdate: "tool_call_update",
        toolCallId: "call_1",
        status: "completed",
        content: [{ type: "content", content: { type: "text", text: "file body" } }],
      });
      await chunk(cx, id, "done");
      return { stopReason: "end_turn" };
    case "perm": {
      await update(cx, id, { sessionUpdate: "tool_call", toolCallId: "call_p", title: "Write file", kind: "edit", status: "pending" });
      const answer = await cx.request("session/request_permission", {
        sessionId: id,
        toolCall: { toolCallId: "call_p", title: "Write file", kind: "edit", status: "pending" },
        options: [
          { optionId: "allow", name: "Allow", kind: "allow_once" },
          { optionId: "reject", name: "Reject", kind: "reject_once" },
        ],
      });
      const o = answer.outcome;
      const said = o.outcome === "selected" ? `selected ${o.optionId}` : o.outcome;
      if (o.outcome === "selected" && o.optionId === "allow") {
        await update(cx, id, { sessionUpdate: "tool_call_update", toolCallId: "call_p", status: "completed" });
      }
      await chunk(cx, id, `outcome: ${said}`);
      return { stopReason: "end_turn" };
    }
    case "think":
      await update(cx, id, { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "pondering" } });
      await chunk(cx, id, "thought done");
      return { stopReason: "end_turn" };
    case "usage":
      await update(cx, id, { sessionUpdate: "usage_update", used: 5000, size: 200000 });
      await chunk(cx, id, "counted");
      return { stopReason: "end_turn" };
    case "crash":
      await chunk(cx, id, "about to fall over");
      setTimeout(() => process.exit(3), 100);
      return new Promise(() => {});
    default:
      await chunk(cx, id, `echo: ${[...text].slice(0, 200).join("")}`);
      return { stopReason: "end_turn" };
  }
}

const input = Writable.toWeb(process.stdout);
const output = Readable.toWeb(process.stdin);
acp
  .agent({ name: "hub-agent" })
  .onRequest("initialize", () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: true, sessionCapabilities: canFork ? { fork: {} } : {} },
    authMethods: [],
  }))
  .onRequest("session/new", (ctx) => {
    const id = `hub-${process.pid}-${++sessionSeq}`;
    return { sessionId: id, configOptions: configOptions(openSession(ctx.client, id)) };
  })
  .onRequest("session/load", (ctx) => {
    const id = ctx.params.sessionId;
    return { configOptions: configOptions(openSession(ctx.client, id)) };
  })
  .onRequest("session/fork", (ctx) => {
    const id = `${ctx.params.sessionId}-fork`;
    return { sessionId: id, configOptions: configOptions(openSession(ctx.client, id)) };
  })
  .onRequest("session/set_mode", async (ctx) => {
    const state = sessionOf(ctx.params.sessionId);
    state.mode = ctx.params.modeId;
    await update(ctx.client, ctx.params.sessionId, { sessionUpdate: "current_mode_update", currentModeId: state.mode });
    return {};
  })
  .onRequest("session/set_model", (p) => p, (ctx) => {
    const state = sessionOf(ctx.params.sessionId);
    state.model = ctx.params.modelId;
    return { configOptions: configOptions(state) };
  })
  .onRequest("session/prompt", (ctx) => prompt(ctx.params, ctx.client))
  .onNotification("session/cancel", (ctx) => {
    const state = sessions.get(ctx.params.sessionId);
    if (state && state.cancel) state.cancel();
  })
  .connect(acp.ndJsonStream(input, output));
