// The official SDKs read model_server.mjs's scenarios as the providers' real answers: so the
// server speaks the published formats, and what our clients read from it can be compared.
//
//   node --test model_server_test.mjs

import {spawn} from 'node:child_process';
import {once} from 'node:events';
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {fileURLToPath} from 'node:url';
import {sdkRead} from './sdk_read.mjs';

let server;
let base;

before(async () => {
  server = spawn(process.execPath, [fileURLToPath(new URL('./model_server.mjs', import.meta.url))],
                 {stdio: ['ignore', 'pipe', 'inherit']});
  const [first] = await once(server.stdout, 'data');
  base = `http://127.0.0.1:${first.toString().split('\n')[0]}`;
});

after(() => server.kill('SIGTERM'));

const TOOL_CALL = [{id: 'call_1', type: 'function', function: {name: 'shell_execute', arguments: '{"command":"ls"}'}}];
const NONE = {text: '', tool_calls: []};

// [api, mode, model, expected text and tool calls, expected error (message, status) or null]
const CASES = [
  ['openai', 'stream', 'gpt-4o', {text: 'Hello world', tool_calls: []}, null],
  ['openai', 'plain', 'gpt-4o', {text: 'Hello world', tool_calls: []}, null],
  ['openai', 'stream', 'tool', {text: '', tool_calls: TOOL_CALL}, null],
  ['openai', 'plain', 'gpt-4o+tool', {text: '', tool_calls: TOOL_CALL}, null],
  ['openai', 'plain', 'tool-badargs', {text: '', tool_calls: [{...TOOL_CALL[0], function: {name: 'shell_execute', arguments: '{"command": ls'}}]}, null],
  ['openai', 'stream', 'error-event', {text: 'Partial', tool_calls: []}, ['The server is overloaded', null]],
  ['openai', 'stream', 'auth', NONE, ['401 Incorrect API key provided', 401]],
  ['openai', 'plain', 'no-tools', NONE, ['400 This model does not support tools', 400]],
  ['openai', 'plain', 'bad-request', NONE, ['400 max_tokens is too small', 400]],
  ['openai', 'stream', 'cut', {text: 'Partial', tool_calls: []}, ['terminated', null]],
  ['openai', 'stream', 'crlf', {text: 'Hello world', tool_calls: []}, null],
  ['openai', 'stream', 'badutf8', {text: 'ok \uFFFD\uFFFD end', tool_calls: []}, null],
  ['openai', 'plain', 'badutf8', {text: 'ok \uFFFD\uFFFD end', tool_calls: []}, null],
  ['openai', 'stream', 'slow', {text: Array.from({length: 20}, (_, i) => `s${i} `).join(''), tool_calls: []}, null],
  ['anthropic', 'stream', 'claude-x', {text: 'Hello world', tool_calls: []}, null],
  ['anthropic', 'plain', 'claude-x', {text: 'Hello world', tool_calls: []}, null],
  ['anthropic', 'stream', 'error-event', {text: 'Partial', tool_calls: []}, ['Overloaded (path: /v1/messages, type: overloaded_error)', null]],
  ['anthropic', 'stream', 'auth', NONE, ['401 invalid x-api-key (path: /v1/messages, type: authentication_error)', 401]],
  ['anthropic', 'stream', 'crlf', {text: 'Hello world', tool_calls: []}, null],
  ['anthropic', 'stream', 'badutf8', {text: 'ok \uFFFD\uFFFD end', tool_calls: []}, null],
];

for (const [api, mode, model, want, error] of CASES) {
  test(`${api} ${mode} ${model}`, async () => {
    const got = await sdkRead(base, api, mode, model, true);
    assert.deepEqual({text: got.text, tool_calls: got.tool_calls}, want);
    assert.deepEqual(got.error && [got.error.message, got.error.status], error);
  });
}

test('a 2 MiB line reaches the SDK whole', async () => {
  const got = await sdkRead(base, 'openai', 'stream', 'longline');
  assert.equal(got.error, null);
  assert.equal(got.text, 'x'.repeat(2 * 1024 * 1024));
});

test('requests are recorded with their headers and bodies', async () => {
  await fetch(`${base}/__requests`, {method: 'DELETE'});
  await sdkRead(base, 'anthropic', 'plain', 'claude-x');
  const [seen] = await (await fetch(`${base}/__requests`)).json();
  assert.equal(seen.method, 'POST');
  assert.equal(seen.path, '/v1/messages');
  // Newer SDKs send the key as a bearer token, older ones as x-api-key.
  assert.match(seen.headers['x-api-key'] ?? seen.headers.authorization, /sdk-test-key$/);
  assert.equal(JSON.parse(seen.body).model, 'claude-x');
});

test('the other services answer in their formats', async () => {
  const json = async (path, init) => {
    const r = await fetch(base + path, init);
    return [r.status, await r.json()];
  };
  const post = (body) => ({method: 'POST', headers: {'content-type': 'application/json'}, body: JSON.stringify(body)});
  let [status, body] = await json('/v1beta/models/gemini-2.0-flash:generateContent', post({contents: [{parts: [{text: 'q'}]}]}));
  assert.equal(status, 200);
  assert.equal(body.candidates[0].content.parts[0].text, 'Hello world');
  [status, body] = await json('/v1beta/models/a%2Fb%2Becho:generateContent', post({contents: [{parts: [{text: 'q'}]}]}));
  assert.equal(body.candidates[0].content.parts[0].text, 'q');
  [status, body] = await json('/api/tags');
  assert.deepEqual(body.models.map((m) => m.name), ['qwen2.5:7b', 'llama3:8b']);
  [status, body] = await json('/s/dup/v1/models');
  assert.deepEqual(body.data.map((m) => m.id), ['zeta', '', 'alpha', 'zeta', 'Beta']);
  [status, body] = await json('/search', post({api_key: 'k', query: 'news', max_results: 3}));
  assert.equal(body.results.length, 3);
  assert.equal(body.answer, 'Answer for news');
  [status, body] = await json('/?q=hello+world&format=json&no_html=1&skip_disambig=1');
  assert.equal(body.AbstractText, 'Abstract of hello world');
  [status] = await json('/s/auth/v1/models');
  assert.equal(status, 401);
});

test('the 100 MB model list is streamed', async () => {
  const r = await fetch(`${base}/s/huge/v1/models`);
  let bytes = 0;
  for await (const c of r.body) bytes += c.length;
  assert.ok(bytes > 100 * 1000 * 1000);
});
