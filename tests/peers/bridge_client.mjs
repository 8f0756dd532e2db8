// Agent-bridge scenarios run against a real `pendrel --headless` by the end-to-end tests.
// Usage: node bridge_client.mjs <scenario> <port> <token> <topic id> <app.log> [other topic id]
// Exits 0 when every check held; otherwise prints the failed check and exits 1.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import WebSocket from 'ws';

const [, , scenario, port, token, topicId, appLog, otherTopicId] = process.argv;
const base = `ws://127.0.0.1:${port}/internal/ws`;

class Client {
  constructor(url, { pause = false } = {}) {
    this.ws = new WebSocket(url, { maxPayload: 256 * 1024 * 1024 });
    this.replies = new Map();
    this.waiters = [];
    this.events = [];
    this.chunks = [];
    this.tail = '';
    this.closed = new Promise((resolve) => this.ws.on('close', resolve));
    this.opened = new Promise((resolve, reject) => {
      this.ws.on('open', () => {
        if (pause) this.ws._socket.pause();
        resolve();
      });
      this.ws.on('error', reject);
    });
    this.ws.on('message', (raw) => this.onFrame(raw));
    this.counter = 0;
  }

  onFrame(raw) {
    const frame = JSON.parse(raw.toString('utf8'));
    if (frame.call_id !== undefined && frame.event === undefined) {
      const w = this.replies.get(frame.call_id);
      if (w) {
        this.replies.delete(frame.call_id);
        w(frame);
      }
      return;
    }
    if (frame.event === 'session:output' && frame.topic_id === topicId) {
      const bytes = Buffer.from(frame.data, 'base64');
      this.chunks.push(bytes);
      // Waits look at the recent output only, so a long stream stays linear.
      this.tail = (this.tail + bytes.toString('latin1')).slice(-8192);
    }
    this.events.push(frame);
    this.waiters = this.waiters.filter((w) => !w(frame));
  }

  call(method, params, timeoutMs = 15000) {
    const callId = `c-${++this.counter}`;
    return this.send({ call_id: callId, method, params }, callId, timeoutMs);
  }

  send(frame, callId, timeoutMs = 15000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no reply to ${JSON.stringify(frame).slice(0, 80)}`)), timeoutMs);
      this.replies.set(callId, (reply) => {
        clearTimeout(timer);
        resolve(reply);
      });
      this.ws.send(typeof frame === 'string' ? frame : JSON.stringify(frame));
    });
  }

  // Resolves with the first event (already received or coming) that pred accepts.
  waitEvent(what, pred, timeoutMs = 15000) {
    const seen = this.events.find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no event: ${what}`)), timeoutMs);
      this.waiters.push((frame) => {
        if (!pred(frame)) return false;
        clearTimeout(timer);
        resolve(frame);
        return true;
      });
    });
  }

  // All output of the topic received so far.
  output() {
    return Buffer.concat(this.chunks).toString('utf8');
  }

  // Resolves once the recent output holds text (ASCII). Fails when no output at all came
  // for stallMs: a long stream on a busy machine may take any time while it keeps moving.
  async waitOutput(text, stallMs = 30000) {
    let seen = this.chunks.length;
    let deadline = Date.now() + stallMs;
    while (!this.tail.includes(text)) {
      if (this.chunks.length !== seen) {
        seen = this.chunks.length;
        deadline = Date.now() + stallMs;
      }
      if (Date.now() > deadline) throw new Error(`output never held ${JSON.stringify(text)}; tail: ${JSON.stringify(this.tail.slice(-300))}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  close() {
    this.ws.terminate();
  }
}

function httpGet(path) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

const ok = { status: 'ok' };

// Resolves once cond() holds; polls, and fails with what after timeoutMs.
async function until(cond, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error(what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function startSession(c) {
  const started = await c.call('StartSession', { topic_id: topicId }, 60000);
  assert.deepEqual(started.result, ok);
  assert.equal(started.error, null);
  await c.waitEvent('running', (e) => e.event === 'session:state' && e.topic_id === topicId && e.state === 'running');
}

async function terminal() {
  for (const path of ['/internal/ws', '/internal/ws?local_token=wrong', `/internal/ws?local_token=${token}x`]) {
    const r = await httpGet(path);
    assert.equal(r.status, 401, path);
    assert.equal(r.body.trimEnd(), 'unauthorized', path);
  }
  assert.equal((await httpGet(`/other?local_token=${token}`)).status, 404);

  const c = new Client(`${base}?local_token=${token}`);
  await c.opened;
  const list = await c.call('ListTopics');
  assert.equal(list.error, null);
  const row = list.result.find((t) => t.id === topicId);
  assert.ok(row, 'topic listed');
  assert.equal(row.name, 'shell');
  assert.equal(row.mode_type, 'cli');
  assert.equal(row.session_state, 'stopped');
  assert.equal(row.tool_id, 'bash');
  assert.equal(row.short_id, topicId.replaceAll('-', '').slice(0, 8));
  assert.equal(row.cols, 220);
  assert.equal(row.rows, 50);
  assert.equal(row.sort_index, 0);

  // A short id reaches the topic too.
  await startSession(c);

  const sent = await c.call('SendInput', { topic_id: row.short_id, input: 'echo bridge-$((40+2))', source: 'cli:e2e' });
  assert.equal(sent.error, null);
  assert.equal(sent.result.dispatch, 'cli');
  assert.equal(sent.result.status, 'ok');
  assert.match(sent.result.turn_id, /^turn-\d+$/);
  await c.waitOutput('bridge-42');

  const resized = await c.call('ResizeTerminal', { topic_id: topicId, cols: 101, rows: 33 });
  assert.deepEqual(resized.result, ok);
  assert.equal(resized.error, null);
  await c.waitEvent('resized', (e) => e.event === 'terminal:resized' && e.cols === 101 && e.rows === 33);
  await c.call('SendInput', { topic_id: topicId, input: 'echo size-$(stty size | tr " " x)' });
  await c.waitOutput('size-33x101');

  const listed = await c.call('ListTopics');
  assert.equal(listed.result.find((t) => t.id === topicId).session_state, 'running');

  const stopped = await c.call('StopSession', { topic_id: topicId });
  assert.deepEqual(stopped.result, ok);
  await c.waitEvent('stopped', (e) => e.event === 'session:state' && e.topic_id === topicId && e.state === 'stopped');

  const history = await c.call('GetTerminalHistory', { topic_id: topicId });
  assert.ok(Buffer.from(history.result.data, 'base64').toString('utf8').includes('bridge-42'));
  c.close();
}

async function slowReader() {
  const silent = new Client(`${base}?local_token=${token}`, { pause: true });
  await silent.opened;
  const c = new Client(`${base}?local_token=${token}`);
  await c.opened;
  await startSession(c);
  const started = Date.now();
  await c.call('SendInput', { topic_id: topicId, input: 'seq 1 1500000; echo fin-$((6*7))' });
  await c.waitOutput('fin-42');
  const text = c.output();
  // Every line reached the reading client, in order.
  const first = text.search(/[\r\n]1\r\n2\r\n/);
  assert.ok(first >= 0, 'first lines');
  const lines = text.slice(first + 1).split('\r\n');
  for (let n = 1; n <= 1500000; n++) {
    if (lines[n - 1] !== String(n)) assert.fail(`line ${n} is ${JSON.stringify(lines[n - 1])}`);
  }
  const seconds = (Date.now() - started) / 1000;
  // The client that never reads is dropped rather than holding the others back. It stays
  // paused until the server says so: reading earlier would end the stalled write in time.
  await until(() => /dropping agent [^\n]*: (write deadline passed|it stopped reading)/.test(fs.readFileSync(appLog, 'utf8')),
    60000, 'silent client was not dropped');
  silent.ws._socket.resume();
  await Promise.race([silent.closed, new Promise((_, reject) => setTimeout(() => reject(new Error('dropped client saw no close')), 30000))]);
  await c.call('StopSession', { topic_id: topicId });
  console.log(`read ${text.length} bytes of output in ${seconds.toFixed(1)} s`);
  c.close();
}

async function badFrames() {
  const c = new Client(`${base}?local_token=${token}`);
  await c.opened;
  // Frames that cannot be calls get no reply: the next good call is still answered.
  c.ws.send('not json');
  c.ws.send(JSON.stringify({ call_id: 5, method: 'ListTopics' }));
  c.ws.send(JSON.stringify({ call_id: '', method: 'ListTopics' }));
  const after = await c.call('ListTopics');
  assert.equal(after.error, null);
  assert.equal(c.replies.size, 0);

  const fraction = await c.send('{"call_id":"f","method":"ResizeTerminal","params":{"topic_id":"' + topicId + '","cols":1.5,"rows":2}}', 'f');
  assert.match(fraction.error, /^invalid params: /);
  assert.equal(fraction.result, undefined);

  const unknown = await c.call('NoSuchMethod', {});
  assert.deepEqual(unknown.result, {});
  assert.equal(unknown.error, 'unknown method: NoSuchMethod');

  // Invalid UTF-8 in a binary frame: answered with the bytes made valid, or dropped.
  const bad = Buffer.concat([Buffer.from('{"call_id":"u","method":"List'), Buffer.from([0xff, 0xfe]), Buffer.from('"}')]);
  const utf8 = c.send(bad, 'u', 3000).catch(() => null);
  const got = await utf8;
  if (got) assert.match(got.error, /^unknown method: List/);

  const detail = await c.call('GetTopicDetail', { topic_id: 'x"}{' });
  assert.deepEqual(detail.result, { error: 'topic not found: x"}{' });
  assert.equal(detail.error, null);

  // An oversized frame ends that client's connection; the server keeps serving others.
  c.ws.send('{"call_id":"big","method":"SendInput","params":{"input":"' + 'a'.repeat(20 * 1024 * 1024) + '"}}');
  await Promise.race([c.closed, new Promise((_, reject) => setTimeout(() => reject(new Error('oversized frame kept the connection')), 15000))]);
  const d = new Client(`${base}?local_token=${token}`);
  await d.opened;
  const again = await d.call('ListTopics');
  assert.equal(again.error, null);
  assert.ok(again.result.some((t) => t.id === topicId));
  d.close();
}


// The topic's tool runs on an SSH host: the remote shell starts in its literal work folder
// (the caller checks tool.pid there), at the console's size, with the topic's variable
// (PENDREL_E2E_SECRET) in its environment but on no process's command line; typed input,
// a resize and the stop reach it.
async function remote() {
  const c = new Client(`${base}?local_token=${token}`);
  await c.opened;
  await startSession(c);
  const input = (text) => c.call('SendInput', { topic_id: topicId, input: text });
  await input('echo $$ > tool.pid; echo init-$(stty size | tr " " x)-$((40+2))');
  await c.waitOutput('init-50x220-42');
  await input('echo secret-$PENDREL_E2E_SECRET');
  await c.waitOutput('secret-sk-e2e-0123456789');
  // A loop of the shell itself, so the check adds no command line holding the value.
  await input('n=0; for f in /proc/[0-9]*/cmdline; do c=$(tr "\\0" " " < $f 2>/dev/null); ' +
    'case "$c" in *"$PENDREL_E2E_SECRET"*) n=$((n+1));; esac; done; echo cmdlines-$n-found');
  await c.waitOutput('cmdlines-0-found');
  const resized = await c.call('ResizeTerminal', { topic_id: topicId, cols: 101, rows: 33 });
  assert.equal(resized.error, null);
  await input('echo size-$(stty size | tr " " x)');
  await c.waitOutput('size-33x101');
  const stopped = await c.call('StopSession', { topic_id: topicId });
  assert.deepEqual(stopped.result, ok);
  assert.equal(stopped.error, null);
  await c.waitEvent('stopped', (e) => e.event === 'session:state' && e.topic_id === topicId && e.state === 'stopped');
  c.close();
}

// otherTopicId's host accepts the connection and never speaks. Its start fails within
// the connect limit, and meanwhile the local topic starts, echoes and stops.
async function remoteSilent() {
  const c = new Client(`${base}?local_token=${token}`);
  await c.opened;
  const began = Date.now();
  let answered = 0;
  const silent = c.call('StartSession', { topic_id: otherTopicId }, 120000).then((reply) => {
    answered = Date.now();
    return reply;
  });
  await startSession(c);
  await c.call('SendInput', { topic_id: topicId, input: 'echo local-$((40+2))' });
  await c.waitOutput('local-42');
  await c.call('StopSession', { topic_id: topicId });
  assert.equal(answered, 0, 'the silent host answered before the local topic was done');
  const reply = await silent;
  assert.match(reply.error ?? '', /^SSH 远端 OS 探测失败: /);
  const seconds = (answered - began) / 1000;
  assert.ok(seconds < 60, `the silent host took ${seconds} s`);
  console.log(`silent host refused after ${seconds.toFixed(1)} s: ${reply.error}`);
  c.close();
}

// The saved providers through ListModels and SetModel: the user's own model list counts,
// and no key or host of theirs reaches a bridge client (checked on the raw frames).
const SECRET_KEY = 'sk-e2e-secret-key';
const SECRET_HOST = 'e2e-secret-host';
async function models() {
  const c = new Client(`${base}?local_token=${token}`);
  await c.opened;
  const raw = [];
  c.ws.on('message', (data) => raw.push(data.toString('utf8')));
  const listed = await c.call('ListModels', {});
  assert.equal(listed.error, null);
  const mine = listed.result.providers.find((p) => p.id === 'e2e-prov');
  assert.ok(mine, 'the custom provider is listed');
  assert.deepEqual(mine.models.map((m) => m.id), ['u1', 'u2']);
  assert.equal(mine.api_type, 'anthropic');
  assert.equal(mine.is_custom, true);
  const deepseek = listed.result.providers.find((p) => p.id === 'deepseek');
  assert.ok(deepseek && deepseek.models.length > 0, 'a built-in row with a key is listed');
  for (const p of listed.result.providers) {
    for (const k of Object.keys(p)) assert.ok(!/key|host/i.test(k), `provider key ${k}`);
  }
  const set = await c.call('SetModel', { topic_id: topicId, model_id: 'u2', provider_id: 'e2e-prov' });
  assert.equal(set.error, null);
  assert.equal(set.result.model_id, 'u2');
  const refused = await c.call('SetModel', { topic_id: topicId, model_id: 'm1', provider_id: 'e2e-prov' });
  assert.equal(refused.error, '供应商 e2e-prov 中不存在模型: m1');
  for (const frame of raw) {
    assert.ok(!frame.includes(SECRET_KEY) && !frame.includes(SECRET_HOST), `a frame leaks: ${frame.slice(0, 200)}`);
  }
  c.close();
}

const scenarios = { terminal, 'slow-reader': slowReader, 'bad-frames': badFrames, remote, 'remote-silent': remoteSilent, models };
try {
  await scenarios[scenario]();
  console.log(`${scenario}: ok`);
  process.exit(0);
} catch (e) {
  console.error(`${scenario}: ${e.stack || e}`);
  process.exit(1);
}
