// An independent remote client of the relay agent, on @noble/curves, @noble/hashes and
// @noble/ciphers (no libsodium): it joins through the test relay, checks the agent's static
// key against "/e2e/fingerprint", makes the version-2 handshake and speaks sealed frames.
//
//   node remote_client.mjs <scenario> <relayPort> <controlPort> <healthPort> <acpTopic> <cliTopic>
// Prints "<scenario>: ok" and exits 0 when every check held.
import assert from 'node:assert/strict';
import { gzipSync } from 'node:zlib';
import { statSync } from 'node:fs';
import { basename, dirname } from 'node:path';
import WebSocket from 'ws';
import { x25519 } from '@noble/curves/ed25519.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { randomBytes } from '@noble/hashes/utils.js';

const [, , scenario, relayPort, controlPort, healthPort, acpTopic, cliTopic] = process.argv;
const enc = new TextEncoder();
const kWaitMs = 120000;

const b64 = (u8) => Buffer.from(u8).toString('base64');
const unb64 = (s) => new Uint8Array(Buffer.from(s, 'base64'));
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};

async function control(op) {
  const r = await fetch(`http://127.0.0.1:${controlPort}/control`, { method: 'POST', body: JSON.stringify(op) });
  return r.json();
}

async function fingerprintRecord() {
  const r = await fetch(`http://127.0.0.1:${healthPort}/e2e/fingerprint`);
  assert.equal(r.headers.get('access-control-allow-origin'), '*');
  return r.json();
}

function fingerprintOf(pub) {
  const hex = Buffer.from(sha256(pub).slice(0, 8)).toString('hex');
  return `pndr-${hex.slice(0, 4)}-${hex.slice(4, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}`;
}

class Remote {
  constructor(name, id) {
    this.name = name;
    this.ws = new WebSocket(`ws://127.0.0.1:${relayPort}/ws/client${id ? `?id=${id}` : ''}`, { maxPayload: 256 << 20 });
    this.inbox = [];     // every message, opened when sealed
    this.waiters = [];
    this.sendCtr = 0n;
    this.opened = new Promise((resolve, reject) => { this.ws.on('open', resolve); this.ws.on('error', reject); });
    this.ws.on('message', (raw) => this.onMessage(JSON.parse(raw.toString('utf8'))));
  }

  // Keys are derived as the reply arrives: sealed frames may follow it in the same read.
  deriveKeys(reply) {
    const { priv, pub } = this.eph;
    const aEph = unb64(reply.eph_pub);
    const aStatic = unb64(reply.static_pub);
    const ikm = concat(x25519.getSharedSecret(priv, aEph), x25519.getSharedSecret(priv, aStatic));
    const h = sha256(concat(enc.encode('pendrel-e2e-tx2'), enc.encode(this.id), pub, aEph, aStatic));
    this.tx = hkdf(sha256, ikm, undefined, concat(enc.encode('pendrel-e2e-c2a-key'), h), 32);
    this.rx = hkdf(sha256, ikm, undefined, concat(enc.encode('pendrel-e2e-a2c-key'), h), 32);
    this.sendCtr = 0n;
  }

  onMessage(msg) {
    if (msg.type === 'client_registered') this.id = msg.client_id;
    if (msg.type === 'e2e_reply' && this.eph) this.deriveKeys(msg);
    if (msg.type === 'enc' && !this.rx) {
      msg.__unopened = true;  // a hello sent without keeping its key (the limits scenario)
    } else if (msg.type === 'enc') {
      const nonce = unb64(msg.n);
      let plain = xchacha20poly1305(this.rx, nonce).decrypt(unb64(msg.c));
      if (msg.z === 1) plain = new Uint8Array(Buffer.from(require_gunzip(plain)));
      msg = JSON.parse(Buffer.from(plain).toString('utf8'));
      msg.__sealed = true;
    }
    this.inbox.push(msg);
    this.waiters = this.waiters.filter((w) => !w(msg));
  }

  // The first message (already received or still to come) that pred accepts.
  wait(pred, what, ms = kWaitMs) {
    const found = this.inbox.find(pred);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${this.name}: no ${what} within ${ms} ms`)), ms);
      this.waiters.push((m) => { if (!pred(m)) return false; clearTimeout(timer); resolve(m); return true; });
    });
  }

  async hello() {
    await this.opened;
    await this.wait((m) => m.type === 'client_registered', 'client id');
    const fp = await fingerprintRecord();
    this.inbox = this.inbox.filter((m) => m.type !== 'topics_sync' && m.type !== 'e2e_reply');
    const priv = x25519.utils.randomSecretKey();
    const pub = x25519.getPublicKey(priv);
    this.eph = { priv, pub };
    this.ws.send(JSON.stringify({ type: 'e2e_hello', version: 2, eph_pub: b64(pub) }));
    const reply = await this.wait((m) => m.type === 'e2e_reply', 'e2e_reply');
    this.eph = null;
    assert.equal(reply.client_id, this.id);
    assert.equal(reply.static_pub, fp.pubkey_b64, 'static key differs from /e2e/fingerprint');
    assert.equal(fingerprintOf(unb64(reply.static_pub)), fp.fingerprint);
    assert.equal(fp.algorithm, 'X25519 + XChaCha20-Poly1305 (v2)');
    return this.wait((m) => m.type === 'topics_sync' && m.__sealed, 'topics_sync after hello');
  }

  frame(plain, { compressed = false, key = this.tx, counter } = {}) {
    const nonce = new Uint8Array(24);
    const ctr = counter ?? this.sendCtr++;
    new DataView(nonce.buffer).setBigUint64(0, ctr);
    nonce.set(randomBytes(16), 8);
    const c = xchacha20poly1305(key, nonce).encrypt(plain);
    const out = { type: 'enc', n: b64(nonce), c: b64(c) };
    if (compressed) out.z = 1;
    return out;
  }

  seal(obj, opts) {
    this.ws.send(JSON.stringify(this.frame(enc.encode(JSON.stringify(obj)), opts)));
  }

  sendRaw(obj) { this.ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj)); }
}

import { gunzipSync } from 'node:zlib';
function require_gunzip(u8) { return gunzipSync(Buffer.from(u8)); }

// A prompt to the agent-protocol topic: the ack, then the stream to the turn's end at
// every listed client, the permission asked on the way answered by `answerer`.
async function promptAcp(sender, listeners, text) {
  sender.seal({ type: 'send_input', payload: { topic_id: acpTopic, text } });
  const ack = await sender.wait((m) => m.type === 'send_input_ack' && m.topic_id === acpTopic && !m.__seen, 'send_input_ack');
  ack.__seen = true;
  assert.equal(ack.error, undefined, `send_input failed: ${ack.error}`);
  assert.match(ack.turn_id, /^turn-\d+$/);
  const turn = ack.turn_id;
  const isTurn = (type) => (m) => m.type === 'acp_event' && m.payload.topic_id === acpTopic &&
    m.payload.turn_id === turn && m.payload.event_type === type;
  const perm = await sender.wait((m) => m.type === 'acp_permission_request' && m.payload.topic_id === acpTopic && !m.__seen, 'acp_permission_request');
  perm.__seen = true;
  sender.seal({ type: 'acp_permission_response', payload: { topic_id: acpTopic, req_id: perm.payload.req_id, granted: true } });
  for (const l of listeners) {
    await l.wait(isTurn('user_msg'), 'user_msg');
    await l.wait(isTurn('delta'), 'delta');
    await l.wait(isTurn('prompt_done'), 'prompt_done');
  }
  return turn;
}

async function scenarioAcp() {
  const a = new Remote('A');
  const b = new Remote('B');
  const syncA = await a.hello();
  const syncB = await b.hello();
  for (const s of [syncA, syncB]) {
    const ids = s.topics.map((t) => t.id);
    assert.ok(ids.includes(acpTopic) && ids.includes(cliTopic), `topics_sync lacks the topics: ${ids}`);
    const row = s.topics.find((t) => t.id === acpTopic);
    assert.equal(row.mode_type, 'acp');
    assert.equal(row.model_id, undefined, 'desktop-only keys must be dropped');
  }
  await promptAcp(a, [a, b], 'hello from remote');
  // The queue of the topic, asked through the relay.
  a.seal({ type: 'acp_queue_request', payload: { topic_id: acpTopic } });
  const q = await a.wait((m) => m.type === 'acp_queue_response', 'acp_queue_response');
  assert.ok(Array.isArray(q.payload.queue));
  console.log(`${scenario}: ok`);
}

async function scenarioTerminal() {
  const a = new Remote('A');
  await a.hello();
  a.seal({ type: 'start_session', payload: { topic_id: cliTopic } });
  const ack = await a.wait((m) => m.type === 'session_control_ack' && m.topic_id === cliTopic, 'session_control_ack');
  assert.equal(ack.status, 'ok');
  a.seal({ type: 'send_input', payload: { topic_id: cliTopic, text: 'echo remote-$((6*7))' } });
  const inputAck = await a.wait((m) => m.type === 'send_input_ack' && m.topic_id === cliTopic, 'send_input_ack');
  assert.equal(inputAck.dispatch, 'cli');
  let seen = '';
  await a.wait((m) => {
    if (m.type !== 'terminal_output' || m.topic_id !== cliTopic) return false;
    assert.equal(m.encoding, 'base64');
    seen += Buffer.from(m.data, 'base64').toString('utf8');
    return seen.includes('remote-42');
  }, 'terminal output with remote-42');
  a.seal({ type: 'cancel_input', payload: { topic_id: 'no-such-topic' } });
  const cancel = await a.wait((m) => m.type === 'session_control_ack' && m.topic_id === 'no-such-topic', 'cancel ack');
  assert.match(cancel.status, /^error: /);
  console.log(`${scenario}: ok`);
}

// Each case must be refused without losing anything: after it, the other client's next
// request is still answered.
async function scenarioBad() {
  const good = new Remote('good');
  await good.hello();
  let n = 0;
  const stillServed = async () => {
    const id = `probe-${++n}`;
    good.seal({ type: 'terminal_history_request', payload: { topic_id: id } });
    await good.wait((m) => m.type === 'terminal_history_response' && m.topic_id === id, `answer after case ${n}`);
  };
  const expired = (c, reason) => c.wait((m) => m.type === 'session_expired' && m.reason === reason, `session_expired ${reason}`);

  // Tampered by the relay.
  const t = new Remote('tamper', 'tamper-1');
  await t.hello();
  await control({ op: 'tamper_next', client: 'tamper-1' });
  t.seal({ type: 'terminal_history_request', payload: { topic_id: 'x' } });
  await expired(t, 'decrypt_failed');
  await t.hello();  // a new hello works
  await stillServed();

  // Replayed by the relay.
  const r = new Remote('replay', 'replay-1');
  await r.hello();
  r.seal({ type: 'terminal_history_request', payload: { topic_id: 'r1' } });
  await r.wait((m) => m.type === 'terminal_history_response' && m.topic_id === 'r1', 'first answer');
  await control({ op: 'replay_last', client: 'replay-1' });
  await expired(r, 'decrypt_failed');
  await stillServed();

  // Sealed with a key that is not the session's.
  const w = new Remote('wrongkey', 'wrong-1');
  await w.hello();
  w.seal({ type: 'terminal_history_request', payload: { topic_id: 'w' } }, { key: randomBytes(32) });
  await expired(w, 'decrypt_failed');
  await stillServed();

  // Plaintext application requests are refused: nothing comes back.
  const p = new Remote('plain', 'plain-1');
  await p.opened;
  p.sendRaw({ type: 'terminal_history_request', payload: { topic_id: 'plain' } });
  await stillServed();
  assert.ok(!p.inbox.some((m) => m.type === 'terminal_history_response'));

  // A compressed frame that inflates past 16 MiB is dropped; the session stays.
  const z = new Remote('zip', 'zip-1');
  await z.hello();
  const bomb = gzipSync(Buffer.from(JSON.stringify({ type: 'x', pad: 'a'.repeat((16 << 20) + 10) })));
  z.ws.send(JSON.stringify(z.frame(new Uint8Array(bomb), { compressed: true })));
  z.seal({ type: 'terminal_history_request', payload: { topic_id: 'after-zip' } });
  await z.wait((m) => m.type === 'terminal_history_response' && m.topic_id === 'after-zip', 'answer after the bomb');

  // Invalid UTF-8 inside a sealed request is made valid, not refused.
  const bytes = concat(enc.encode('{"type":"terminal_history_request","payload":{"topic_id":"u8-'), new Uint8Array([0xff, 0xfe]), enc.encode('"}}'));
  z.ws.send(JSON.stringify(z.frame(bytes)));
  await z.wait((m) => m.type === 'terminal_history_response' && m.topic_id.startsWith('u8-'), 'answer to invalid UTF-8');

  // A message over 32 MiB is discarded by the agent as it arrives; the connection stays.
  const big = new Remote('big', 'big-1');
  await big.opened;
  big.sendRaw(JSON.stringify({ type: 'enc', n: 'AAAA', c: 'a'.repeat(33 << 20) }));
  await stillServed();

  // A sealed client_disconnected naming another client ends nothing.
  z.seal({ type: 'client_disconnected', client_id: good.id });
  await stillServed();
  console.log(`${scenario}: ok`);
  process.exit(0);
}

// The hello limits: 20 a second in all, 5 a minute per client; refused hellos are told
// when to come back, and the other clients are still served.
async function scenarioLimits() {
  const good = new Remote('good', 'limits-good');
  await good.hello();
  await new Promise((r) => setTimeout(r, 1100));  // the global window holds only good's hello
  const hello = (c) => c.sendRaw({ type: 'e2e_hello', version: 2, eph_pub: b64(x25519.getPublicKey(x25519.utils.randomSecretKey())) });
  const many = [];
  for (let i = 0; i < 21; i++) many.push(new Remote(`burst-${i}`, `burst-${i}`));
  await Promise.all(many.map((c) => c.opened));
  await Promise.all(many.map((c) => c.wait((m) => m.type === 'client_registered', 'id')));
  for (const c of many) hello(c);
  const outcomes = await Promise.all(many.map((c) => c.wait((m) => m.type === 'e2e_reply' || m.type === 'e2e_error', 'hello outcome')));
  const refused = outcomes.filter((m) => m.type === 'e2e_error');
  assert.ok(refused.length >= 1, 'the 21st hello within a second must be refused');
  for (const m of refused) {
    assert.equal(m.code, 'rate_limited');
    assert.equal(m.retry_after_sec, 5);
  }
  await new Promise((r) => setTimeout(r, 1100));
  const one = new Remote('repeat', 'repeat-1');
  await one.opened;
  await one.wait((m) => m.type === 'client_registered', 'id');
  for (let i = 0; i < 5; i++) {
    hello(one);
    await one.wait((m) => m.type === 'e2e_reply' && !m.__seen, `hello ${i + 1}`).then((m) => { m.__seen = true; });
  }
  hello(one);
  const sixth = await one.wait((m) => m.type === 'e2e_error', 'sixth hello refused');
  assert.equal(sixth.retry_after_sec, 60);
  good.seal({ type: 'terminal_history_request', payload: { topic_id: 'after-limits' } });
  await good.wait((m) => m.type === 'terminal_history_response' && m.topic_id === 'after-limits', 'answer after the limits');
  console.log(`${scenario}: ok`);
  process.exit(0);
}

// Two sessions across a desktop restart: once the test marks the desktop as down (a
// plaintext "test_marker" through the relay), both clients must get a fresh "topics_sync"
// when the agent is back on the bridge, and the next prompt is answered at both.
async function scenarioRestart() {
  const a = new Remote('A', 'restart-a');
  const b = new Remote('B', 'restart-b');
  await a.hello();
  await b.hello();
  console.log(`${scenario}: ready`);
  const syncs = await Promise.all([a, b].map(async (c) => {
    const marker = await c.wait((m) => m.type === 'test_marker' && !m.__sealed, 'test_marker', 300000);
    c.inbox = c.inbox.slice(c.inbox.indexOf(marker) + 1);
    return c.wait((m) => m.type === 'topics_sync' && m.__sealed, 'topics_sync after the desktop restart', 300000);
  }));
  for (const s of syncs) {
    const ids = s.topics.map((t) => t.id);
    assert.ok(ids.includes(acpTopic) && ids.includes(cliTopic), `topics_sync lacks the topics: ${ids}`);
  }
  await promptAcp(a, [a, b], 'hello after the restart');
  console.log(`${scenario}: ok`);
}

// Round trips of "acp_queue_request" through relay and agent against direct GetQueue
// calls on the desktop's bridge (BRIDGE_PORT, BRIDGE_TOKEN): median and p99 in ms.
async function scenarioBench() {
  const rounds = Number(process.env.BENCH_ROUNDS || 300);
  const stats = (xs) => {
    const v = [...xs].sort((a, b) => a - b);
    return { median: v[Math.floor(v.length / 2)], p99: v[Math.min(v.length - 1, Math.floor(v.length * 0.99))] };
  };
  const a = new Remote('bench');
  await a.hello();
  const relayed = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = process.hrtime.bigint();
    a.seal({ type: 'acp_queue_request', payload: { topic_id: acpTopic } });
    const m = await a.wait((x) => x.type === 'acp_queue_response' && !x.__seen, 'acp_queue_response');
    m.__seen = true;
    relayed.push(Number(process.hrtime.bigint() - t0) / 1e6);
    a.inbox = a.inbox.filter((x) => !x.__seen);
  }
  const direct = [];
  const ws = new WebSocket(`ws://127.0.0.1:${process.env.BRIDGE_PORT}/internal/ws?local_token=${process.env.BRIDGE_TOKEN}`);
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  const pending = new Map();
  ws.on('message', (raw) => {
    const f = JSON.parse(raw.toString('utf8'));
    const done = f.call_id && pending.get(f.call_id);
    if (done) { pending.delete(f.call_id); done(); }
  });
  for (let i = 0; i < rounds; i++) {
    const t0 = process.hrtime.bigint();
    await new Promise((resolve) => {
      pending.set(`q-${i}`, resolve);
      ws.send(JSON.stringify({ call_id: `q-${i}`, method: 'GetQueue', params: { topic_id: acpTopic } }));
    });
    direct.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  const r = stats(relayed);
  const d = stats(direct);
  console.log(`relayed acp_queue_request: median ${r.median.toFixed(3)} ms, p99 ${r.p99.toFixed(3)} ms`);
  console.log(`direct GetQueue:           median ${d.median.toFixed(3)} ms, p99 ${d.p99.toFixed(3)} ms`);
  console.log(`${scenario}: ok`);
  process.exit(0);
}


// A request with a frame id, and the first reply of that type carrying it back.
let nextRequest = 0;
function ask(client, type, payload, replyType) {
  const id = `${type}-${++nextRequest}`;
  client.seal({ id, type, payload });
  return { id, reply: (c = client) => c.wait((m) => m.type === replyType && m.__sealed && (m.request_id ?? m.payload?.request_id) === id, `${replyType} ${id}`) };
}

// After a turn: the history as events in order; windows and questions reach both
// sessions, a search only the asker.
async function scenarioHistory() {
  const a = new Remote('A');
  const b = new Remote('B');
  await a.hello();
  await b.hello();
  const turn = await promptAcp(a, [a, b], 'remember the history word zebra');
  // The turn is stored once it ended; until then the reply may still show it live.
  let events = [];
  for (let i = 0; i < 100 && !events.some((e) => e.event_type === 'message_end'); i++) {
    a.inbox = a.inbox.filter((m) => m.type !== 'acp_history_response');
    a.seal({ type: 'acp_history_request', payload: { topic_id: acpTopic, offset: 0, limit: 0 } });
    const h = await a.wait((m) => m.type === 'acp_history_response', 'acp_history_response');
    assert.equal(h.payload.topic_id, acpTopic);
    assert.equal(h.payload.limit, 5, 'a limit below 1 is served as 5');
    assert.equal(h.payload.returned_turns, 1);
    assert.equal(h.payload.has_more, false);
    assert.equal(h.payload.truncated, false);
    events = h.payload.events.filter((e) => e.turn_id === turn);
    if (!events.some((e) => e.event_type === 'message_end')) await new Promise((r) => setTimeout(r, 100));
  }
  const types = events.map((e) => e.event_type);
  const at = (t) => types.indexOf(t);
  assert.equal(types[0], 'user_msg', `history: ${types}`);
  assert.equal(events[0].data, 'remember the history word zebra');
  assert.equal(events[0].source, 'remote:web');
  assert.ok(at('delta') > 0 && at('tool') > at('delta'), `history: ${types}`);
  assert.equal(types[types.length - 1], 'message_end', `history: ${types}`);
  for (let i = 1; i < events.length; i++) assert.ok(events[i].ts > events[i - 1].ts, 'times rise within the turn');
  const tool = JSON.parse(events[at('tool')].data);
  assert.equal(tool.id, 'call_1');
  // One turn asked for, one given: there may be more.
  a.seal({ type: 'acp_history_request', payload: { topic_id: acpTopic, offset: 0, limit: 1 } });
  const one = await a.wait((m) => m.type === 'acp_history_response' && m.payload.limit === 1, 'history limit 1');
  assert.equal(one.payload.has_more, true);

  const win = ask(a, 'acp_history_window_request', { topic_id: acpTopic, anchor_turn_id: turn, before: 1, after: 1 }, 'acp_history_window_response');
  for (const c of [a, b]) {
    const w = await win.reply(c);
    assert.equal(w.payload.error, undefined, `window: ${w.payload.error}`);
    assert.equal(w.payload.topic_id, acpTopic);
    assert.ok(w.payload.turns.some((t) => t.id === turn), `window lacks the turn: ${JSON.stringify(w.payload)}`);
  }
  const qs = ask(a, 'acp_topic_questions_request', { topic_id: acpTopic, limit: 10, max_len: 200 }, 'acp_topic_questions_response');
  for (const c of [a, b]) {
    const q = await qs.reply(c);
    assert.equal(q.payload.error, undefined, `questions: ${q.payload.error}`);
    assert.ok(JSON.stringify(q.payload.questions).includes('zebra'), `questions: ${JSON.stringify(q.payload)}`);
  }
  const search = ask(a, 'acp_search_request', { topic_ids: [acpTopic], query: 'zebra', offset: 0, page_size: 10 }, 'acp_search_response');
  const found = await search.reply(a);
  assert.equal(found.payload.error, undefined, `search: ${found.payload.error}`);
  assert.ok(JSON.stringify(found).includes('zebra'), `search: ${JSON.stringify(found)}`);
  // A later reply for all reaches B after the search would have: B got none.
  const later = ask(a, 'acp_topic_questions_request', { topic_id: acpTopic, limit: 1, max_len: 10 }, 'acp_topic_questions_response');
  await later.reply(b);
  assert.ok(!b.inbox.some((m) => m.type === 'acp_search_response'), 'the search reply reached another session');
  assert.ok(!b.inbox.some((m) => m.type === 'acp_history_response'), 'the history reply reached another session');
  console.log(`${scenario}: ok`);
}

// Listing and reading in the topic's work directory (which holds hello.txt as
// process.env.HELLO_TEXT), refusals outside it, and uploads up to 10 MiB.
async function scenarioFiles() {
  const a = new Remote('A');
  await a.hello();
  const outside = "path outside the topic's work directory";
  a.seal({ type: 'fs_list_request', payload: { topic_id: acpTopic, path: '' } });
  const list = await a.wait((m) => m.type === 'fs_list_response' && m.path === '.', 'listing');
  const hello = list.entries.find((e) => e.name === 'hello.txt');
  assert.ok(hello, `listing: ${JSON.stringify(list)}`);
  assert.deepEqual(hello, { name: 'hello.txt', path: 'hello.txt', is_dir: false, size: Buffer.byteLength(process.env.HELLO_TEXT) });
  assert.equal(list.error, undefined);
  const read = ask(a, 'fs_read_request', { topic_id: acpTopic, path: 'hello.txt' }, 'fs_read_response');
  const r = await read.reply();
  assert.equal(r.encoding, 'gzip+base64');
  assert.equal(r.size, hello.size);
  assert.equal(require_gunzip(unb64(r.data)).toString('utf8'), process.env.HELLO_TEXT);
  for (const path of ['../cli/secret.txt', '/etc/passwd']) {
    const refused = await ask(a, 'fs_read_request', { topic_id: acpTopic, path }, 'fs_read_response').reply();
    assert.equal(refused.error, outside, path);
    assert.equal(refused.data, undefined);
  }
  a.seal({ type: 'fs_list_request', payload: { topic_id: acpTopic, path: '..' } });
  const up = await a.wait((m) => m.type === 'fs_list_response' && m.path === '..', 'listing of ..');
  assert.equal(up.error, outside);
  assert.deepEqual(up.entries, []);

  const upload = async (filename, bytes) => ask(a, 'file_upload', { topic_id: acpTopic, filename, data: b64(bytes) }, 'file_upload_ack');
  const exact = new Uint8Array(10 << 20).map((_, i) => i % 251);
  const big = await upload('big.bin', exact);
  const stored = await big.reply();
  assert.equal(stored.error, undefined, stored.error);
  assert.equal(stored.topic_id, acpTopic);
  assert.equal(basename(dirname(stored.path)), 'pendrel-remote-uploads');
  assert.equal(basename(stored.path), `${big.id}_big.bin`);
  assert.equal(statSync(stored.path).size, 10 << 20);
  const over = await (await upload('over.bin', new Uint8Array((10 << 20) + 1))).reply();
  assert.equal(over.error, 'file too large (max 10MB)');
  const x = await upload('../../x.png', enc.encode('png'));
  const xAck = await x.reply();
  assert.equal(xAck.path, `${dirname(stored.path)}/${x.id}_x.png`);
  console.log(`uploads: ${dirname(stored.path)}`);
  console.log(`${scenario}: ok`);
}

// One session set up, nothing else: prints the client id and the fingerprint that
// "/e2e/fingerprint" gave, for the desktop's notice to be compared with.
async function scenarioHandshake() {
  const a = new Remote('A');
  await a.hello();
  const fp = await fingerprintRecord();
  console.log(`${scenario}: ok ${a.id} ${fp.fingerprint}`);
}

const scenarios = { handshake: scenarioHandshake, history: scenarioHistory, files: scenarioFiles, restart: scenarioRestart, bench: scenarioBench, acp: scenarioAcp, terminal: scenarioTerminal, bad: scenarioBad, limits: scenarioLimits };
scenarios[scenario]().then(() => process.exit(0), (e) => { console.error(`${scenario}: FAILED ${e.stack || e}`); process.exit(1); });
