// Reads one scenario of model_server.mjs with the official SDK, for comparing our clients
// with what the providers' own clients make of the same bytes.
//
//   node sdk_read.mjs <server url> <openai|anthropic> <stream|plain> <model> [tools]
//
// Prints one JSON object: {"text": ..., "tool_calls": [...], "error": null or
// {"message", "status", "body"}}. The text read before an error is kept.

import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';
import {pathToFileURL} from 'node:url';

const KEY = 'sdk-test-key';
const MESSAGES = [{role: 'user', content: 'hi'}];
const TOOLS = [{type: 'function', function: {name: 'shell_execute', description: 'run',
  parameters: {type: 'object', properties: {command: {type: 'string'}}, required: ['command']}}}];

function errorOf(e) {
  return {message: e.message, status: e.status ?? null, body: e.error ?? null};
}

async function readOpenAI(base, stream, model, tools) {
  const client = new OpenAI({baseURL: `${base}/v1`, apiKey: KEY, maxRetries: 0, timeout: 20000});
  const out = {text: '', tool_calls: [], error: null};
  const request = {model, messages: MESSAGES, ...(tools ? {tools: TOOLS, tool_choice: 'auto'} : {})};
  try {
    if (!stream) {
      const answer = await client.chat.completions.create(request);
      const message = answer.choices[0].message;
      out.text = message.content ?? '';
      out.tool_calls = message.tool_calls ?? [];
      return out;
    }
    const calls = [];
    for await (const chunk of await client.chat.completions.create({...request, stream: true})) {
      const delta = chunk.choices?.[0]?.delta ?? {};
      if (delta.content) out.text += delta.content;
      for (const d of delta.tool_calls ?? []) {
        const call = calls[d.index] ??= {id: '', type: 'function', function: {name: '', arguments: ''}};
        if (d.id) call.id = d.id;
        if (d.function?.name) call.function.name += d.function.name;
        if (d.function?.arguments) call.function.arguments += d.function.arguments;
      }
    }
    out.tool_calls = calls;
  } catch (e) {
    out.error = errorOf(e);
  }
  return out;
}

async function readAnthropic(base, stream, model) {
  const client = new Anthropic({baseURL: base, apiKey: KEY, maxRetries: 0, timeout: 20000});
  const out = {text: '', tool_calls: [], error: null};
  const request = {model, max_tokens: 100, messages: MESSAGES};
  try {
    if (!stream) {
      const answer = await client.messages.create(request);
      out.text = answer.content.filter((b) => b.type === 'text').map((b) => b.text).join('');
      return out;
    }
    for await (const event of client.messages.stream(request)) {
      if (event.type === 'content_block_delta' && event.delta.type === 'text_delta') out.text += event.delta.text;
    }
  } catch (e) {
    out.error = errorOf(e);
  }
  return out;
}

export async function sdkRead(base, api, mode, model, tools = false) {
  const stream = mode === 'stream';
  return api === 'anthropic' ? readAnthropic(base, stream, model) : readOpenAI(base, stream, model, tools);
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [base, api, mode, model, tools] = process.argv.slice(2);
  if (!base || !['openai', 'anthropic'].includes(api) || !['stream', 'plain'].includes(mode) || !model) {
    process.stderr.write('usage: node sdk_read.mjs <server url> <openai|anthropic> <stream|plain> <model> [tools]\n');
    process.exit(2);
  }
  process.stdout.write(`${JSON.stringify(await sdkRead(base, api, mode, model, tools === 'tools'))}\n`);
}
