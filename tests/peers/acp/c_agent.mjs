#!/usr/bin/env node
// An agent that accepts session/set_config_option (the hub test agent does not): one
// session with a "mode" option, set_config_option answering the new option list, and
// every prompt answered with one chunk "echo: <text>".
import * as acp from "@agentclientprotocol/sdk";
import { Readable, Writable } from "node:stream";

const modes = [
  { value: "code", name: "Code" },
  { value: "plan", name: "Plan" },
];
let current = "code";
const configOptions = () => [
  { id: "mode", name: "Mode", category: "mode", type: "select", currentValue: current, options: modes },
];

const input = Writable.toWeb(process.stdout);
const output = Readable.toWeb(process.stdin);
acp
  .agent({ name: "config-agent" })
  .onRequest("initialize", () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: false },
    authMethods: [],
  }))
  .onRequest("session/new", () => ({ sessionId: `cfg-${process.pid}`, configOptions: configOptions() }))
  .onRequest("session/set_config_option", (ctx) => {
    current = ctx.params.value;
    return { configOptions: configOptions() };
  })
  .onRequest("session/prompt", async (ctx) => {
    const text = ctx.params.prompt.filter((b) => b.type === "text").map((b) => b.text).join("");
    await ctx.client.notify("session/update", {
      sessionId: ctx.params.sessionId,
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: `echo: ${text}` } },
    });
    return { stopReason: "end_turn" };
  })
  .onNotification("session/cancel", () => {})
  .connect(acp.ndJsonStream(input, output));
