// A stand-in for the Messages API that a coding-agent CLI talks to (ANTHROPIC_BASE_URL), for
// tests that drive the real CLI: streamed answers in the public SSE format, with thinking
// blocks, tool use and the non-streamed side requests such a CLI makes.
//
//   node claude_api_server.mjs        listens on 127.0.0.1 at a free port, prints the port first
//
// Endpoints (matched by how the path ends, so "/v1/messages?beta=true" works):
//   POST .../messages                the answer chosen from the last user message (below)
//   POST .../messages/count_tokens   {"input_tokens": 10}
//   GET/DELETE /__requests           the message requests recorded so far / clear them
//
// The answer to a streamed request, by the text of the conversation's last user message:
//   it ends in a tool result               text "Read done" (the result itself is in the request record)
//   it holds "[read <path>]"               a Read tool use of that path
//   it holds "[think]"                     a thinking block with its signature, then text "Thought it over"
//   anything else                          text "Hello from the stand-in" in three deltas
// A request that does not stream gets the plain message "Stand-in title".

import http from 'node:http';

const requests = [];

function sendJSON(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, {'content-type': 'application/json', 'content-length': Buffer.byteLength(body)});
  res.end(body);
}

function blocksOf(message) {
  if (!message) return [];
  if (typeof message.content === 'string') return [{type: 'text', text: message.content}];
  return Array.isArray(message.content) ? message.content : [];
}

function lastUser(messages) {
  return (messages ?? []).filter((m) => m.role === 'user').at(-1);
}

function textOf(blocks) {
  return blocks.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
}

let messageCount = 0;

function event(type, data) {
  return `event: ${type}\ndata: ${JSON.stringify({type, ...data})}\n\n`;
}

// The content blocks of the answer; each is streamed as start, deltas, stop.
function answerBlocks(body) {
  const blocks = blocksOf(lastUser(body.messages));
  const result = blocks.find((b) => b.type === 'tool_result');
  if (result) return [{type: 'text', deltas: ['Read ', 'done']}];
  const text = textOf(blocks);
  const read = /\[read ([^\]]+)\]/.exec(text);
  if (read) {
    return [{type: 'tool_use', id: `toolu_${++messageCount}`, name: 'Read', input: {file_path: read[1]}}];
  }
  if (text.includes('[think]')) {
    return [
      {type: 'thinking', deltas: ['Let me ', 'think.'], signature: `sig-${'A'.repeat(64)}-${++messageCount}`},
      {type: 'text', deltas: ['Thought ', 'it over']},
    ];
  }
  return [{type: 'text', deltas: ['Hello', ' from', ' the stand-in']}];
}

function streamAnswer(res, body) {
  const id = `msg_${++messageCount}`;
  const blocks = answerBlocks(body);
  res.writeHead(200, {'content-type': 'text/event-stream', 'cache-control': 'no-cache'});
  res.write(event('message_start', {message: {id, type: 'message', role: 'assistant', model: body.model,
    content: [], stop_reason: null, stop_sequence: null, usage: {input_tokens: 10, output_tokens: 1}}}));
  blocks.forEach((b, index) => {
    if (b.type === 'text') {
      res.write(event('content_block_start', {index, content_block: {type: 'text', text: ''}}));
      for (const text of b.deltas) res.write(event('content_block_delta', {index, delta: {type: 'text_delta', text}}));
    } else if (b.type === 'thinking') {
      res.write(event('content_block_start', {index, content_block: {type: 'thinking', thinking: '', signature: ''}}));
      for (const thinking of b.deltas) {
        res.write(event('content_block_delta', {index, delta: {type: 'thinking_delta', thinking}}));
      }
      res.write(event('content_block_delta', {index, delta: {type: 'signature_delta', signature: b.signature}}));
    } else {
      res.write(event('content_block_start', {index, content_block: {type: 'tool_use', id: b.id, name: b.name, input: {}}}));
      res.write(event('content_block_delta', {index, delta: {type: 'input_json_delta', partial_json: JSON.stringify(b.input)}}));
    }
    res.write(event('content_block_stop', {index}));
  });
  const stop = blocks.some((b) => b.type === 'tool_use') ? 'tool_use' : 'end_turn';
  res.write(event('message_delta', {delta: {stop_reason: stop, stop_sequence: null}, usage: {output_tokens: 5}}));
  res.write(event('message_stop', {}));
  res.end();
}

function plainAnswer(res, body) {
  sendJSON(res, 200, {id: `msg_${++messageCount}`, type: 'message', role: 'assistant', model: body.model,
    content: [{type: 'text', text: 'Stand-in title'}], stop_reason: 'end_turn', stop_sequence: null,
    usage: {input_tokens: 10, output_tokens: 2}});
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const raw = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/__requests') {
      if (req.method === 'DELETE') requests.length = 0;
      return sendJSON(res, 200, requests);
    }
    let body = {};
    try { body = raw ? JSON.parse(raw) : {}; } catch {
      return sendJSON(res, 400, {type: 'error', error: {type: 'invalid_request_error', message: 'invalid JSON body'}});
    }
    if (req.method === 'POST' && url.pathname.endsWith('/count_tokens')) return sendJSON(res, 200, {input_tokens: 10});
    if (req.method === 'POST' && url.pathname.endsWith('/messages')) {
      requests.push({method: req.method, path: req.url, headers: req.headers, body: raw});
      return body.stream ? streamAnswer(res, body) : plainAnswer(res, body);
    }
    sendJSON(res, 404, {type: 'error', error: {type: 'not_found_error', message: `no route for ${req.method} ${url.pathname}`}});
  });
});
server.on('connection', (socket) => socket.on('error', () => {}));
server.keepAliveTimeout = 1000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
// The test that started the server ends it.
process.on('SIGTERM', () => process.exit(0));
