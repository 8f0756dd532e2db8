// A stand-in for the model providers' and search services' HTTP APIs, for tests.
//
//   node model_server.mjs        listens on 127.0.0.1 at a free port, prints the port first
//
// Endpoints (matched by how the path ends, so any base path such as "/v1" works):
//   POST .../chat/completions                OpenAI chat completions (stream or plain)
//   GET  .../models                          OpenAI model list
//   POST .../messages                        Anthropic messages (stream or plain)
//   POST .../models/{model}:generateContent  Gemini
//   GET  .../api/tags                        Ollama model list
//   POST .../search                          Tavily search
//   GET  /?q=...&format=json                 DuckDuckGo instant answers
//   GET/DELETE /__requests                   the requests recorded so far / clear them
//
// The scenario comes from the model id (the request body's `model`, Gemini's path segment) or
// the search query: a scenario's name, alone or after a "+" ("gpt-4o+tool"); or from a path
// prefix "/s/<scenario>" (for requests that carry neither, such as the model lists), or
// "/l/<scenario>", which picks the scenario of the model lists only. See SCENARIOS below,
// also served at GET /__scenarios. Every request but /__requests is recorded
// as {method, path, headers, body}.

import http from 'node:http';

const SCENARIOS = {
  text: 'the answer "Hello world" in three deltas',
  echo: 'the answer is the text of the last message',
  tool: 'a tool call (shell_execute {"command":"ls"}) instead of text',
  'tool-badargs': 'a tool call whose arguments are not JSON',
  oneshot: 'a one-shot answer: a fenced project proposal when the prompt asks for a dirName, else a fenced shell script',
  run: 'offered tools: runs shell_execute {"command":"echo ran-by-assistant"} once, then answers with its output',
  'error-event': '"Partial" then an error event inside the stream',
  auth: 'HTTP 401 with the provider\'s JSON error body',
  forbidden: 'HTTP 403',
  missing: 'HTTP 404',
  'no-tools': 'HTTP 400 "does not support tools" when the request offers tools',
  'no-vision': 'HTTP 400 "does not support image input" when the request holds an image',
  'bad-request': 'HTTP 400 naming no feature',
  error500: 'HTTP 500',
  cut: '"Partial" then the connection is destroyed',
  longline: 'one SSE line of 2 MiB',
  crlf: 'the normal answer with CRLF line ends',
  badutf8: 'a delta holding bytes that are not UTF-8',
  stall: 'the headers, then nothing until the client goes',
  slow: 'twenty deltas 100 ms apart',
  endless: 'deltas every 10 ms until the client goes',
  huge: 'a 100 MB model list, streamed',
  dup: 'a model list with an empty id and a repeated one',
  notjson: 'a 200 answer that is not JSON',
};

const TEXT_DELTAS = ['Hel', 'lo', ' world'];
const LINE_2MIB = 2 * 1024 * 1024;
const HUGE_BYTES = 100 * 1000 * 1000;

const requests = [];

// "tool" or "gpt-4o+tool": the scenario named; anything else is the normal answer.
function scenarioOf(name) {
  const wanted = name.includes('+') ? name.slice(name.lastIndexOf('+') + 1) : name;
  return Object.hasOwn(SCENARIOS, wanted) ? wanted : 'text';
}

function lastText(messages) {
  const last = (messages ?? []).at(-1);
  if (!last) return '';
  if (typeof last.content === 'string') return last.content;
  if (Array.isArray(last.content)) {
    return last.content.filter((p) => p.type === 'text').map((p) => p.text).join('');
  }
  return '';
}

function sendJSON(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, {'content-type': 'application/json', 'content-length': Buffer.byteLength(body)});
  res.end(body);
}

function startSSE(res) {
  res.writeHead(200, {'content-type': 'text/event-stream', 'cache-control': 'no-cache'});
  res.flushHeaders();
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Writes the events (each a list of lines, then a blank line) with the chosen line end;
// a client gone stops it early.
async function writeEvents(res, events, {eol = '\n', gap = 0} = {}) {
  for (const lines of events) {
    if (res.destroyed) return;
    res.write(Buffer.concat(lines.map((l) => Buffer.concat([Buffer.from(l), Buffer.from(eol)]))
      .concat([Buffer.from(eol)])));
    if (gap) await sleep(gap);
  }
}

async function waitForClose(req, res) {
  await new Promise((resolve) => {
    if (res.destroyed || req.socket.destroyed) return resolve();
    req.socket.once('close', resolve);
  });
}

// ---- OpenAI ------------------------------------------------------------------------

function openaiError(status, message, type, code = null) {
  return [status, {error: {message, type, param: null, code}}];
}

// The HTTP error a scenario answers with before any stream starts, or null.
function openaiFailure(scenario, body) {
  const hasImage = (body.messages ?? []).some((m) => Array.isArray(m.content) &&
                                                     m.content.some((p) => p.type === 'image_url'));
  switch (scenario) {
    case 'auth': return openaiError(401, 'Incorrect API key provided', 'invalid_request_error', 'invalid_api_key');
    case 'forbidden': return openaiError(403, 'Access denied', 'permission_error');
    case 'missing': return openaiError(404, `The model '${body.model}' does not exist`, 'invalid_request_error', 'model_not_found');
    case 'bad-request': return openaiError(400, 'max_tokens is too small', 'invalid_value');
    case 'error500': return openaiError(500, 'The server had an error', 'server_error');
    case 'no-tools':
      return body.tools ? openaiError(400, 'This model does not support tools', 'invalid_request_error') : null;
    case 'no-vision':
      return hasImage ? openaiError(400, 'This model does not support image input', 'invalid_request_error') : null;
    default: return null;
  }
}

const TOOL_CALL = {id: 'call_1', type: 'function', function: {name: 'shell_execute', arguments: '{"command":"ls"}'}};

function openaiToolCall(scenario) {
  if (scenario !== 'tool-badargs') return TOOL_CALL;
  return {...TOOL_CALL, function: {name: 'shell_execute', arguments: '{"command": ls'}};
}

function chunk(model, delta, finish = null) {
  return {id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 1700000000, model,
          choices: [{index: 0, delta, logprobs: null, finish_reason: finish}]};
}

function dataLine(value) { return `data: ${typeof value === 'string' ? value : JSON.stringify(value)}`; }

async function openaiStream(req, res, body, scenario) {
  const model = body.model;
  const text = (deltas) => deltas.map((d, i) => [dataLine(chunk(model, i === 0 ? {role: 'assistant', content: d} : {content: d}))]);
  const done = [[dataLine(chunk(model, {}, 'stop'))], [dataLine('[DONE]')]];
  startSSE(res);
  switch (scenario) {
    case 'tool':
    case 'tool-badargs': {
      const call = openaiToolCall(scenario);
      const args = call.function.arguments;
      const half = Math.floor(args.length / 2);
      await writeEvents(res, [
        [dataLine(chunk(model, {role: 'assistant', content: null,
          tool_calls: [{index: 0, id: call.id, type: 'function', function: {name: call.function.name, arguments: ''}}]}))],
        [dataLine(chunk(model, {tool_calls: [{index: 0, function: {arguments: args.slice(0, half)}}]}))],
        [dataLine(chunk(model, {tool_calls: [{index: 0, function: {arguments: args.slice(half)}}]}))],
        [dataLine(chunk(model, {}, 'tool_calls'))], [dataLine('[DONE]')]]);
      return res.end();
    }
    case 'error-event':
      await writeEvents(res, [...text(['Partial']),
        [dataLine({error: {message: 'The server is overloaded', type: 'server_error', param: null, code: null}})]]);
      return res.end();
    case 'cut':
      await writeEvents(res, text(['Partial']));
      return setTimeout(() => res.destroy(), 20);
    case 'longline':
      await writeEvents(res, [...text(['x'.repeat(LINE_2MIB)]), ...done]);
      return res.end();
    case 'crlf':
      await writeEvents(res, [...text(TEXT_DELTAS), ...done], {eol: '\r\n'});
      return res.end();
    case 'badutf8':
      res.write(Buffer.concat([Buffer.from(`data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"${model}","choices":[{"index":0,"delta":{"content":"ok `),
        Buffer.from([0xff, 0xfe]), Buffer.from(' end"},"finish_reason":null}]}\n\n')]));
      await writeEvents(res, done);
      return res.end();
    case 'stall':
      return waitForClose(req, res);
    case 'slow':
      await writeEvents(res, [...text(Array.from({length: 20}, (_, i) => `s${i} `)), ...done], {gap: 100});
      return res.end();
    case 'endless':
      for (let i = 0; !res.destroyed; ++i) await writeEvents(res, text([`e${i} `]), {gap: 10});
      return;
    case 'echo':
      await writeEvents(res, [...text([lastText(body.messages)]), ...done]);
      return res.end();
    default:
      await writeEvents(res, [...text(TEXT_DELTAS), ...done]);
      return res.end();
  }
}

// The "run" scenario's one command, and its answer once the tool's result came back.
const RUN_CALL = {id: 'call_run', type: 'function', function: {name: 'shell_execute', arguments: '{"command":"echo ran-by-assistant"}'}};

function runAnswer(messages) {
  const last = (messages ?? []).at(-1);
  let stdout = '';
  try { stdout = String(JSON.parse(last.content).stdout ?? '').trim(); } catch { stdout = String(last?.content ?? ''); }
  return `命令已运行，输出 **${stdout}**`;
}

// The "oneshot" scenario's answers, fenced as models like to.
const ONESHOT_PROJECT = {name: '待办清单', description: '一个简单的待办事项管理应用', dirName: 'Todo List!', mode: 'project'};
const ONESHOT_SCRIPT = 'export PATH="$HOME/.local/bin:$PATH" # generated-by-model';

function oneshotAnswer(messages) {
  const prompt = lastText(messages);
  if (prompt.includes('dirName')) return '```json\n' + JSON.stringify(ONESHOT_PROJECT) + '\n```';
  return '```sh\n' + ONESHOT_SCRIPT + '\n```';
}

function openaiPlain(res, body, scenario) {
  let message = {role: 'assistant', content: TEXT_DELTAS.join(''), refusal: null};
  let finish = 'stop';
  const toolAnswered = (body.messages ?? []).at(-1)?.role === 'tool';
  if (scenario === 'run' && toolAnswered) {
    message.content = runAnswer(body.messages);
  } else if (scenario === 'run' && body.tools) {
    message = {role: 'assistant', content: null, tool_calls: [RUN_CALL], refusal: null};
    finish = 'tool_calls';
  } else if (scenario === 'tool' || scenario === 'tool-badargs') {
    message = {role: 'assistant', content: null, tool_calls: [openaiToolCall(scenario)], refusal: null};
    finish = 'tool_calls';
  } else if (scenario === 'echo') {
    message.content = lastText(body.messages);
  } else if (scenario === 'oneshot') {
    message.content = oneshotAnswer(body.messages);
  } else if (scenario === 'badutf8') {
    const head = Buffer.from(`{"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"${body.model}","choices":[{"index":0,"message":{"role":"assistant","content":"ok `);
    const tail = Buffer.from(' end"},"finish_reason":"stop"}]}');
    const raw = Buffer.concat([head, Buffer.from([0xff, 0xfe]), tail]);
    res.writeHead(200, {'content-type': 'application/json', 'content-length': raw.length});
    return res.end(raw);
  }
  sendJSON(res, 200, {id: 'chatcmpl-1', object: 'chat.completion', created: 1700000000, model: body.model,
    choices: [{index: 0, message, logprobs: null, finish_reason: finish}],
    usage: {prompt_tokens: 5, completion_tokens: 3, total_tokens: 8}});
}

async function openaiChat(req, res, body, scenario) {
  const failure = openaiFailure(scenario, body);
  if (failure) return sendJSON(res, ...failure);
  if (body.stream) return openaiStream(req, res, body, scenario);
  if (scenario === 'stall') { startSSE(res); return waitForClose(req, res); }
  if (scenario === 'cut') {
    res.writeHead(200, {'content-type': 'application/json', 'content-length': 1000});
    res.write('{"id":"chatcmpl-1","choices":[');
    return setTimeout(() => res.destroy(), 20);
  }
  return openaiPlain(res, body, scenario);
}

const MODEL_IDS = ['gpt-4o', 'gpt-4o-mini', 'deepseek-chat', 'claude-sonnet-4'];

async function modelList(req, res, scenario) {
  switch (scenario) {
    case 'auth': return sendJSON(res, ...openaiError(401, 'Incorrect API key provided', 'invalid_request_error', 'invalid_api_key'));
    case 'forbidden': return sendJSON(res, ...openaiError(403, 'Access denied', 'permission_error'));
    case 'missing': return sendJSON(res, ...openaiError(404, 'Not found', 'invalid_request_error'));
    case 'error500': return sendJSON(res, ...openaiError(500, 'The server had an error', 'server_error'));
    case 'notjson':
      res.writeHead(200, {'content-type': 'text/html'});
      return res.end('<html>not a model list</html>');
    case 'stall': startSSE(res); return waitForClose(req, res);
    case 'dup':
      return sendJSON(res, 200, {object: 'list', data: [{id: 'zeta'}, {id: ''}, {id: 'alpha'}, {id: 'zeta'}, {id: 'Beta'}]});
    case 'huge': return hugeList(res);
    default:
      return sendJSON(res, 200, {object: 'list', data: MODEL_IDS.map((id) => ({id, object: 'model', created: 1700000000, owned_by: 'test'}))});
  }
}

function drained(res) {
  return new Promise((resolve) => {
    const done = () => { res.off('drain', done); res.off('close', done); resolve(); };
    res.on('drain', done);
    res.on('close', done);
  });
}

// 100 MB of model entries, written as the client reads them (never held whole here).
async function hugeList(res) {
  res.writeHead(200, {'content-type': 'application/json'});
  const entry = Buffer.from(',{"id":"model-padding-padding-padding-padding","object":"model"}');
  const batch = Buffer.concat(Array(1000).fill(entry));
  res.write('{"object":"list","data":[{"id":"first"}');
  for (let sent = 0; sent < HUGE_BYTES && !res.destroyed; sent += batch.length) {
    if (!res.write(batch)) await drained(res);
  }
  if (!res.destroyed) res.end(']}');
}

// ---- Anthropic ---------------------------------------------------------------------

function anthropicError(status, type, message) { return [status, {type: 'error', error: {type, message}}]; }

function anthropicFailure(scenario) {
  switch (scenario) {
    case 'auth': return anthropicError(401, 'authentication_error', 'invalid x-api-key');
    case 'forbidden': return anthropicError(403, 'permission_error', 'Your API key does not have permission');
    case 'missing': return anthropicError(404, 'not_found_error', 'model not found');
    case 'bad-request': return anthropicError(400, 'invalid_request_error', 'max_tokens: too small');
    case 'error500': return anthropicError(500, 'api_error', 'Internal server error');
    default: return null;
  }
}

function sse(event, data) { return [`event: ${event}`, `data: ${JSON.stringify(data)}`]; }

function anthropicOpen(model) {
  return [
    sse('message_start', {type: 'message_start', message: {id: 'msg_1', type: 'message', role: 'assistant', model,
      content: [], stop_reason: null, stop_sequence: null, usage: {input_tokens: 5, output_tokens: 1}}}),
    sse('content_block_start', {type: 'content_block_start', index: 0, content_block: {type: 'text', text: ''}}),
    sse('ping', {type: 'ping'}),
  ];
}

function anthropicDeltas(deltas) {
  return deltas.map((text) => sse('content_block_delta', {type: 'content_block_delta', index: 0, delta: {type: 'text_delta', text}}));
}

const ANTHROPIC_CLOSE = [
  sse('content_block_stop', {type: 'content_block_stop', index: 0}),
  sse('message_delta', {type: 'message_delta', delta: {stop_reason: 'end_turn', stop_sequence: null}, usage: {output_tokens: 3}}),
  sse('message_stop', {type: 'message_stop'}),
];

async function anthropicStream(req, res, body, scenario) {
  const model = body.model;
  startSSE(res);
  switch (scenario) {
    case 'error-event':
      await writeEvents(res, [...anthropicOpen(model), ...anthropicDeltas(['Partial']),
        sse('error', {type: 'error', error: {type: 'overloaded_error', message: 'Overloaded'}})]);
      return res.end();
    case 'cut':
      await writeEvents(res, [...anthropicOpen(model), ...anthropicDeltas(['Partial'])]);
      return setTimeout(() => res.destroy(), 20);
    case 'longline':
      await writeEvents(res, [...anthropicOpen(model), ...anthropicDeltas(['x'.repeat(LINE_2MIB)]), ...ANTHROPIC_CLOSE]);
      return res.end();
    case 'crlf':
      await writeEvents(res, [...anthropicOpen(model), ...anthropicDeltas(TEXT_DELTAS), ...ANTHROPIC_CLOSE], {eol: '\r\n'});
      return res.end();
    case 'badutf8':
      await writeEvents(res, anthropicOpen(model));
      res.write(Buffer.concat([Buffer.from('event: content_block_delta\ndata: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok '),
        Buffer.from([0xff, 0xfe]), Buffer.from(' end"}}\n\n')]));
      await writeEvents(res, ANTHROPIC_CLOSE);
      return res.end();
    case 'stall':
      return waitForClose(req, res);
    case 'slow':
      await writeEvents(res, [...anthropicOpen(model), ...anthropicDeltas(Array.from({length: 20}, (_, i) => `s${i} `)), ...ANTHROPIC_CLOSE], {gap: 100});
      return res.end();
    case 'endless':
      await writeEvents(res, anthropicOpen(model));
      for (let i = 0; !res.destroyed; ++i) await writeEvents(res, anthropicDeltas([`e${i} `]), {gap: 10});
      return;
    case 'echo':
      await writeEvents(res, [...anthropicOpen(model), ...anthropicDeltas([lastText(body.messages)]), ...ANTHROPIC_CLOSE]);
      return res.end();
    default:
      await writeEvents(res, [...anthropicOpen(model), ...anthropicDeltas(TEXT_DELTAS), ...ANTHROPIC_CLOSE]);
      return res.end();
  }
}

async function anthropicMessages(req, res, body, scenario) {
  const failure = anthropicFailure(scenario);
  if (failure) return sendJSON(res, ...failure);
  if (body.stream) return anthropicStream(req, res, body, scenario);
  if (scenario === 'stall') { startSSE(res); return waitForClose(req, res); }
  const text = scenario === 'echo' ? lastText(body.messages) : TEXT_DELTAS.join('');
  sendJSON(res, 200, {id: 'msg_1', type: 'message', role: 'assistant', model: body.model,
    content: [{type: 'text', text}], stop_reason: 'end_turn', stop_sequence: null,
    usage: {input_tokens: 5, output_tokens: 3}});
}

// ---- Gemini, Ollama, search --------------------------------------------------------

function gemini(res, model, body) {
  const scenario = scenarioOf(model);
  const err = (code, status, message) => sendJSON(res, code, {error: {code, message, status}});
  if (scenario === 'auth') return err(400, 'INVALID_ARGUMENT', 'API key not valid. Please pass a valid API key.');
  if (scenario === 'forbidden') return err(403, 'PERMISSION_DENIED', 'Permission denied');
  if (scenario === 'missing') return err(404, 'NOT_FOUND', `models/${model} is not found`);
  if (scenario === 'error500') return err(500, 'INTERNAL', 'Internal error');
  const prompt = body.contents?.[0]?.parts?.[0]?.text ?? '';
  const text = scenario === 'echo' ? prompt : TEXT_DELTAS.join('');
  sendJSON(res, 200, {candidates: [{content: {parts: [{text}], role: 'model'}, finishReason: 'STOP', index: 0}],
    usageMetadata: {promptTokenCount: 5, candidatesTokenCount: 3, totalTokenCount: 8}, modelVersion: model});
}

function ollamaTags(req, res, scenario) {
  if (scenario === 'error500') return sendJSON(res, 500, {error: 'internal'});
  if (scenario === 'auth') return sendJSON(res, 401, {error: 'unauthorized'});
  if (scenario === 'notjson') { res.writeHead(200, {'content-type': 'text/plain'}); return res.end('Ollama is running'); }
  const names = scenario === 'dup' ? ['qwen2.5:7b', '', 'llama3:8b', 'qwen2.5:7b'] : ['qwen2.5:7b', 'llama3:8b'];
  sendJSON(res, 200, {models: names.map((name) => ({name, model: name, size: 1000, digest: 'd'}))});
}

function tavily(res, body) {
  const query = String(body.query ?? '');
  const scenario = scenarioOf(query);
  if (scenario === 'auth') return sendJSON(res, 401, {detail: {error: 'Unauthorized: missing or invalid API key.'}});
  if (scenario === 'error500') {
    res.writeHead(500, {'content-type': 'text/plain'});
    return res.end('E'.repeat(1000));
  }
  if (scenario === 'notjson') { res.writeHead(200, {'content-type': 'text/html'}); return res.end('<html>'); }
  const n = Math.max(1, Math.min(20, Number(body.max_results) || 5));
  const results = Array.from({length: n}, (_, i) => ({title: `Result ${i + 1}`, url: `https://example.com/${i + 1}`,
    content: i === 0 ? '长'.repeat(300) : `Snippet ${i + 1} for ${query}`, score: 0.9}));
  sendJSON(res, 200, {query, answer: `Answer for ${query}`, results, response_time: 0.1});
}

function duckduckgo(res, url) {
  const query = url.searchParams.get('q') ?? '';
  const scenario = scenarioOf(query);
  if (scenario === 'notjson') { res.writeHead(200, {'content-type': 'text/html'}); return res.end('<html>'); }
  if (scenario === 'error500') return sendJSON(res, 500, {});
  const topic = (i) => ({Text: `Topic ${i} about ${query}`, FirstURL: `https://duckduckgo.com/t${i}`});
  sendJSON(res, 200, {
    AbstractText: `Abstract of ${query}`, AbstractURL: 'https://en.wikipedia.org/wiki/X', AbstractSource: 'Wikipedia',
    RelatedTopics: [topic(1), {Name: 'Group', Topics: [topic(2), topic(3), {Text: '', FirstURL: 'https://x'}]},
      {Text: 'no url', FirstURL: ''}, topic(4), topic(5), topic(6), topic(7), topic(8), topic(9)],
  });
}

// ---- Routing -----------------------------------------------------------------------

function route(req, res, body, url) {
  let path = url.pathname;
  let scenario = null;
  let listScenario = null;
  const prefix = /^\/([sl])\/([^/]+)(\/.*)?$/.exec(path);
  if (prefix) {
    if (prefix[1] === 's') scenario = decodeURIComponent(prefix[2]);
    listScenario = decodeURIComponent(prefix[2]);
    path = prefix[3] ?? '/';
  }
  let json = {};
  if (body.length && (req.headers['content-type'] ?? '').includes('json')) {
    try { json = JSON.parse(body.toString('utf8')); } catch { return sendJSON(res, 400, {error: {message: 'invalid JSON body', type: 'invalid_request_error'}}); }
  }
  const pick = (name) => scenario ?? scenarioOf(String(name ?? ''));
  const gem = /\/models\/([^/]+):generateContent$/.exec(path);
  if (req.method === 'POST' && gem) return gemini(res, decodeURIComponent(gem[1]), json);
  if (req.method === 'POST' && path.endsWith('/chat/completions')) return openaiChat(req, res, json, pick(json.model));
  if (req.method === 'POST' && path.endsWith('/messages')) return anthropicMessages(req, res, json, pick(json.model));
  if (req.method === 'GET' && path.endsWith('/models')) return modelList(req, res, listScenario ?? 'text');
  if (req.method === 'GET' && path.endsWith('/api/tags')) return ollamaTags(req, res, listScenario ?? 'text');
  if (req.method === 'POST' && path.endsWith('/search')) return tavily(res, json);
  if (req.method === 'GET' && path === '/' && url.searchParams.has('q')) return duckduckgo(res, url);
  sendJSON(res, 404, {error: {message: `no route for ${req.method} ${path}`, type: 'invalid_request_error'}});
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/__requests') {
      if (req.method === 'DELETE') requests.length = 0;
      return sendJSON(res, 200, requests);
    }
    if (url.pathname === '/__scenarios') return sendJSON(res, 200, SCENARIOS);
    requests.push({method: req.method, path: req.url, headers: req.headers, body: body.toString('utf8')});
    Promise.resolve(route(req, res, body, url)).catch((e) => {
      if (!res.headersSent) sendJSON(res, 500, {error: {message: String(e), type: 'server_error'}});
      else res.destroy();
    });
  });
});
// Clients that go away mid-answer are part of the scenarios, not faults of the server.
server.on('connection', (socket) => socket.on('error', () => {}));
server.on('clientError', (_, socket) => socket.destroy());
server.keepAliveTimeout = 1000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
// The test that started the server ends it.
process.on('SIGTERM', () => process.exit(0));
