// Agent-protocol scenarios over the agent bridge, run against a real `pendrel --headless`
// by the end-to-end tests.
// Usage: node acp_bridge_client.mjs <scenario> <port> <token> <sdk topic id> <hub topic id>
// The sdk topic runs the SDK's example agent, the hub topic tests/peers/acp/hub_agent.mjs
// with the blocked command "/compact". Exits 0 when every check held; otherwise prints the
// failed check and exits 1. Lines "turn <name> <id>" tell the test which turns were made.
import assert from 'node:assert/strict';
import WebSocket from 'ws';

const [, , scenario, port, token, sdkTopic, hubTopic] = process.argv;
const url = `ws://127.0.0.1:${port}/internal/ws?local_token=${token}`;
// The example agent pauses a second between its steps; a turn takes about five.
const kTurnMs = 30000;

class Client {
  // minWaitMs raises every wait of this client to at least that much.
  constructor(minWaitMs = 0) {
    this.minWaitMs = minWaitMs;
    this.ws = new WebSocket(url, { maxPayload: 256 * 1024 * 1024 });
    this.replies = new Map();
    this.waiters = [];
    this.events = [];
    this.counter = 0;
    this.closed = new Promise((resolve) => this.ws.on('close', resolve));
    this.opened = new Promise((resolve, reject) => {
      this.ws.on('open', resolve);
      this.ws.on('error', reject);
    });
    this.ws.on('message', (raw) => this.onFrame(raw));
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
    this.events.push(frame);
    this.waiters = this.waiters.filter((w) => !w(frame));
  }

  call(method, params = {}, timeoutMs = 15000) {
    const callId = `c-${++this.counter}`;
    return this.send(JSON.stringify({ call_id: callId, method, params }), callId, Math.max(timeoutMs, this.minWaitMs));
  }

  // Sends one frame (text, or a Buffer as a binary frame) and waits for its reply.
  send(frame, callId, timeoutMs = 15000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no reply to ${callId}`)), timeoutMs);
      this.replies.set(callId, (reply) => {
        clearTimeout(timer);
        resolve(reply);
      });
      this.ws.send(frame);
    });
  }

  // A call that must succeed; its result.
  async ok(method, params, timeoutMs) {
    const r = await this.call(method, params, timeoutMs);
    assert.equal(r.error, null, `${method}: ${r.error}`);
    return r.result;
  }

  // The first event (already received or coming) that pred accepts.
  waitEvent(what, pred, timeoutMs = 15000) {
    timeoutMs = Math.max(timeoutMs, this.minWaitMs);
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

  acp(topic, type, turn, timeoutMs) {
    return this.waitEvent(`${type} of ${turn || topic}`, (e) =>
      e.event === 'acp:event' && e.topic_id === topic && e.event_type === type && (!turn || e.turn_id === turn), timeoutMs);
  }

  // The outcome word of a finished turn.
  async outcome(topic, turn, timeoutMs = kTurnMs) {
    const e = await this.acp(topic, 'turn_outcome', turn, timeoutMs);
    const data = JSON.parse(e.data);
    assert.equal(data.turnId, turn);
    return data.outcome;
  }

  state(topic, state, after = 0, timeoutMs = 30000) {
    return this.waitEvent(`${topic} ${state}`, (e) =>
      e.event === 'session:state' && e.topic_id === topic && e.state === state && this.events.indexOf(e) >= after, timeoutMs);
  }

  // The answer text of a turn as streamed: every delta of the turn, in order.
  text(topic, turn) {
    return this.events
      .filter((e) => e.event === 'acp:event' && e.topic_id === topic && e.turn_id === turn && e.event_type === 'delta')
      .map((e) => e.data)
      .join('\n');
  }

  close() {
    this.ws.terminate();
  }
}

async function startAgent(c, topic) {
  const mark = c.events.length;
  assert.deepEqual(await c.ok('StartSession', { topic_id: topic }, 60000), { status: 'ok' });
  await c.state(topic, 'idle', mark);
}

// Megabytes of prompt take seconds in the unoptimised sanitizer build of the desktop, and
// several times that on a busy machine.
const kBigCallMs = 180000;

async function send(c, topic, input, want) {
  const timeout = input.length > 1024 * 1024 ? kBigCallMs : undefined;
  const r = await c.ok('SendInput', { topic_id: topic, input, source: 'e2e' }, timeout);
  assert.equal(r.status, 'ok');
  assert.match(r.turn_id, /^turn-\d+$/);
  if (want) assert.equal(r.dispatch, want, `dispatch of ${input.slice(0, 40)}`);
  return r.turn_id;
}

// The permission request of the example agent's edit step, answered.
async function answerPermission(c, topic, granted) {
  const p = await c.waitEvent('permission request', (e) => e.event === 'acp:permission' && e.topic_id === topic && !e.answered, kTurnMs);
  p.answered = true;
  const params = JSON.parse(p.data);
  assert.equal(params.toolCall.toolCallId, 'call_2');
  assert.deepEqual(await c.ok('ACPPermissionRespond', { topic_id: topic, req_id: p.req_id, granted }), { status: 'ok' });
}

function toolStatuses(turn) {
  return Object.fromEntries((turn.toolCalls ?? []).map((t) => [t.id, t.status]));
}

function answerOf(turn) {
  return (turn.responses ?? []).filter((r) => r.type === 'text').map((r) => r.content).join('');
}

async function conversation() {
  const c = new Client();
  await c.opened;
  const row = (await c.ok('ListTopics')).find((t) => t.id === sdkTopic);
  assert.equal(row.mode_type, 'acp');
  assert.equal(row.session_state, 'stopped');
  assert.equal(row.session_status, 'acp disconnected');

  await startAgent(c, sdkTopic);
  const first = await send(c, sdkTopic, 'Please update the configuration', 'sent');
  console.log(`turn first ${first}`);
  const user = await c.acp(sdkTopic, 'user_msg', first);
  assert.equal(user.data, 'Please update the configuration');
  assert.equal(user.item_id, `user-${first}`);

  // The first turn is open now: the next prompt waits in the queue.
  const second = await send(c, sdkTopic, 'Then summarise it', 'queued');
  console.log(`turn second ${second}`);
  assert.deepEqual((await c.ok('GetQueue', { topic_id: sdkTopic })).queue, ['Then summarise it']);

  const tool = await c.acp(sdkTopic, 'tool', first, kTurnMs);
  assert.ok(tool.item_id, 'tool event names its item');
  await c.state(sdkTopic, 'running');
  await c.waitEvent('permission', (e) => e.event === 'acp:permission' && e.topic_id === sdkTopic, kTurnMs);
  const detail = await c.ok('GetTopicDetail', { topic_id: sdkTopic });
  assert.equal(detail.is_busy, true);
  assert.equal(detail.current_turn.turn_id, first);
  assert.equal(detail.current_turn.question, 'Please update the configuration');
  assert.equal(detail.current_turn.tools_pending, 1);
  await answerPermission(c, sdkTopic, true);
  assert.equal(await c.outcome(sdkTopic, first), 'complete_silent');
  assert.match(c.text(sdkTopic, first), /successfully updated the configuration/);

  // The queued prompt goes out after the first turn; cancelling ends it.
  await c.acp(sdkTopic, 'user_msg', second, kTurnMs);
  await c.acp(sdkTopic, 'delta', second, kTurnMs);
  assert.deepEqual(await c.ok('CancelInput', { topic_id: sdkTopic }), { status: 'ok' });
  assert.equal(await c.outcome(sdkTopic, second), 'protocol_error');
  assert.deepEqual((await c.ok('GetQueue', { topic_id: sdkTopic })).queue, []);

  // A refused permission picks the agent's own reject option.
  const third = await send(c, sdkTopic, 'Try the change again', 'sent');
  console.log(`turn third ${third}`);
  await answerPermission(c, sdkTopic, false);
  assert.equal(await c.outcome(sdkTopic, third), 'complete_silent');
  assert.match(c.text(sdkTopic, third), /skip the configuration update/);

  const history = await c.ok('GetACPHistory', { topic_id: sdkTopic, offset: 0, limit: 10 });
  checkStoredTurns(history.turns, first, second, third);
  assert.equal(history.total, 3);
  assert.equal(history.hasLive, false);

  const win = await c.ok('GetHistoryWindow', { topic_id: sdkTopic, anchor_turn_id: '', before: 5, after: 0 });
  assert.deepEqual(win.turns.map((t) => t.id), [first, second, third]);
  assert.equal(win.firstTurnId, first);
  assert.equal(win.lastTurnId, third);
  assert.equal(win.hasMoreBefore, false);
  assert.equal(win.hasLive, false);
  for (const t of win.turns) assert.match(t.timestamp, /Z$/);

  const questions = await c.ok('ACPListTopicQuestions', { topic_id: sdkTopic, limit: 10, max_len: 12 });
  assert.deepEqual(questions.questions.map((q) => [q.turnId, q.question]), [
    [third, 'Try the chan…'],
    [second, 'Then summari…'],
    [first, 'Please updat…'],
  ]);

  const found = await c.ok('SearchChatHistoryPaged', { topic_ids: [sdkTopic], query: 'configuration', offset: 0, page_size: 10 });
  assert.deepEqual(found.terms, ['configuration']);
  assert.ok(found.results.some((r) => r.turnId === first && r.topicId === sdkTopic), JSON.stringify(found));
  const none = await c.ok('SearchChatHistoryPaged', { topic_ids: [sdkTopic], query: 'zebra', offset: 0, page_size: 10 });
  assert.equal(none.results?.length ?? 0, 0);
  const bad = await c.call('SearchChatHistoryPaged', { topic_ids: [sdkTopic], query: '(configuration', offset: 0, page_size: 10 });
  assert.match(bad.error, /^查询语法错误: /);
  c.close();
}

// The three turns of the conversation scenario as stored.
function checkStoredTurns(turns, first, second, third) {
  assert.deepEqual(turns.map((t) => t.id), [first, second, third]);
  const [a, b, c] = turns;
  assert.equal(a.question, 'Please update the configuration');
  assert.equal(a.source, 'e2e');
  assert.equal(a.outcome, 'complete_silent');
  assert.deepEqual(toolStatuses(a), { call_1: 'completed', call_2: 'completed' });
  assert.match(answerOf(a), /^I'll help you with that\./);
  assert.match(answerOf(a), /The changes have been applied\.$/);
  assert.equal(b.question, 'Then summarise it');
  assert.equal(b.outcome, 'protocol_error');
  assert.equal(c.outcome, 'complete_silent');
  assert.match(answerOf(c), /I'll skip the configuration update\.$/);
}

// After a restart: the history comes back from the day files, the agent is stopped, and
// input to it starts the agent and goes out through the queue.
async function restart() {
  const [first, second, third] = process.argv.slice(7);
  const c = new Client();
  await c.opened;
  const detail = await c.ok('GetTopicDetail', { topic_id: sdkTopic });
  assert.deepEqual(Object.keys(detail), ['topic', 'is_busy']);
  assert.equal(detail.is_busy, false);
  assert.equal(detail.topic.session_state, 'stopped');
  assert.equal(detail.topic.last_outcome, 'complete_silent');
  const history = await c.ok('GetACPHistory', { topic_id: sdkTopic, offset: 0, limit: 10 });
  checkStoredTurns(history.turns, first, second, third);
  const page = await c.ok('GetACPHistory', { topic_id: sdkTopic, offset: 1, limit: 1 });
  assert.deepEqual(page.turns.map((t) => t.id), [second]);

  const mark = c.events.length;
  const turn = await send(c, sdkTopic, 'One more change', 'queued');
  await c.state(sdkTopic, 'idle', mark, 60000);
  await c.acp(sdkTopic, 'user_msg', turn, kTurnMs);
  await answerPermission(c, sdkTopic, true);
  assert.equal(await c.outcome(sdkTopic, turn), 'complete_silent');
  c.close();
}

async function badInput() {
  const c = new Client();
  await c.opened;
  await startAgent(c, hubTopic);

  // Invalid UTF-8 in a binary frame reaches the agent with the bad bytes replaced.
  const frame = Buffer.concat([
    Buffer.from(`{"call_id":"u8","method":"SendInput","params":{"topic_id":"${hubTopic}","input":"bad `),
    Buffer.from([0xff, 0xfe, 0xc3]),
    Buffer.from(' end"}}'),
  ]);
  const r = await c.send(frame, 'u8');
  assert.equal(r.error, null);
  const utf8 = r.result.turn_id;
  assert.equal(await c.outcome(hubTopic, utf8), 'complete_silent');
  assert.equal(c.text(hubTopic, utf8), 'echo: bad \uFFFD\uFFFD\uFFFD end');

  // A blocked command leaves the queue without reaching the agent; the next prompt goes.
  const blocked = await send(c, hubTopic, '  /compact now ');
  const after = await send(c, hubTopic, 'after blocked');
  assert.equal(await c.outcome(hubTopic, after), 'complete_silent');
  assert.ok(!c.events.some((e) => e.turn_id === blocked), 'blocked prompt reached the agent');
  assert.deepEqual((await c.ok('GetQueue', { topic_id: hubTopic })).queue, []);

  // A prompt just below the bridge's frame limit goes through whole.
  const big = 'x'.repeat(3 * 1024 * 1024);
  const bigTurn = await send(c, hubTopic, big, 'sent');
  assert.equal(await c.outcome(hubTopic, bigTurn, kBigCallMs), 'complete_silent');
  assert.equal(c.text(hubTopic, bigTurn), `echo: ${'x'.repeat(200)}`);
  const stored = await c.ok('GetACPHistory', { topic_id: hubTopic, offset: 0, limit: 1 }, kBigCallMs);
  assert.equal(stored.turns[0].question.length, big.length);

  // A 5 MB prompt is above the frame limit: that client is dropped, nothing is queued and
  // the hub goes on serving.
  c.ws.send(JSON.stringify({ call_id: 'huge', method: 'SendInput', params: { topic_id: hubTopic, input: 'y'.repeat(5 * 1024 * 1024) } }));
  await Promise.race([c.closed, new Promise((_, reject) => setTimeout(() => reject(new Error('5 MB frame kept the connection')), kBigCallMs))]);
  // Every later turn of this topic rewrites its day file, which now holds the 3 MiB
  // prompt: the unoptimised build needs far longer than a normal turn for that.
  const d = new Client(kBigCallMs);
  await d.opened;
  const echo = await send(d, hubTopic, 'still here', 'sent');
  assert.equal(await d.outcome(hubTopic, echo), 'complete_silent');
  assert.equal(d.text(hubTopic, echo), 'echo: still here');

  // An agent that dies in the middle of a turn: the turn ends with an outcome, the topic
  // is stopped, and the next start works.
  const mark = d.events.length;
  const crash = await send(d, hubTopic, 'crash', 'sent');
  await d.acp(hubTopic, 'delta', crash);
  const outcome = await d.outcome(hubTopic, crash);
  assert.equal(outcome, 'protocol_error');
  await d.state(hubTopic, 'stopped', mark);
  const row = (await d.ok('ListTopics')).find((t) => t.id === hubTopic);
  assert.equal(row.session_state, 'stopped');
  await startAgent(d, hubTopic);
  const again = await send(d, hubTopic, 'hello again', 'sent');
  assert.equal(await d.outcome(hubTopic, again), 'complete_silent');
  assert.equal(d.text(hubTopic, again), 'echo: hello again');
  const last = await d.ok('GetACPHistory', { topic_id: hubTopic, offset: 0, limit: 2 });
  assert.deepEqual(last.turns.map((t) => t.id), [crash, again]);
  assert.equal(last.turns[0].outcome, 'protocol_error');
  d.close();
}

// The sdk topic's agent runs on an SSH host: one turn with its permission granted, the
// stored turn, then the stop.
async function remote() {
  const c = new Client();
  await c.opened;
  await startAgent(c, sdkTopic);
  const turn = await send(c, sdkTopic, 'Please update the configuration', 'sent');
  console.log(`turn remote ${turn}`);
  await answerPermission(c, sdkTopic, true);
  assert.equal(await c.outcome(sdkTopic, turn), 'complete_silent');
  assert.match(c.text(sdkTopic, turn), /successfully updated the configuration/);
  const history = await c.ok('GetACPHistory', { topic_id: sdkTopic, offset: 0, limit: 10 });
  assert.deepEqual(history.turns.map((t) => t.id), [turn]);
  assert.equal(history.turns[0].question, 'Please update the configuration');
  assert.deepEqual(toolStatuses(history.turns[0]), { call_1: 'completed', call_2: 'completed' });
  assert.match(answerOf(history.turns[0]), /The changes have been applied\.$/);
  const mark = c.events.length;
  assert.deepEqual(await c.ok('StopSession', { topic_id: sdkTopic }), { status: 'ok' });
  await c.state(sdkTopic, 'stopped', mark);
  c.close();
}

// The sdk topic's host accepts TCP and never speaks: its start fails within the connect
// limit, and the hub topic starts and answers meanwhile.
async function silentHost() {
  const c = new Client();
  await c.opened;
  const began = Date.now();
  let settled = false;
  const stuck = c.call('StartSession', { topic_id: sdkTopic }, 120000).finally(() => { settled = true; });
  await startAgent(c, hubTopic);
  const echo = await send(c, hubTopic, 'still here', 'sent');
  assert.equal(await c.outcome(hubTopic, echo), 'complete_silent');
  assert.equal(c.text(hubTopic, echo), 'echo: still here');
  assert.equal(settled, false, 'the silent host answered before the local topic');
  const r = await stuck;
  assert.match(r.error ?? '', /SSH 远端 OS 探测失败: /);
  console.log(`silent start failed after ${Date.now() - began} ms: ${r.error}`);
  c.close();
}

// A timer's prompt reaches the sdk topic on its own: the client only grants the example
// agent's permission and sees the turn, a "timer-" one, end with its outcome.
async function timerTurn() {
  const c = new Client();
  await c.opened;
  const kTimerMs = 180000;
  const p = await c.waitEvent('permission of a timer turn', (e) => e.event === 'acp:permission' && e.topic_id === sdkTopic, kTimerMs);
  assert.deepEqual(await c.ok('ACPPermissionRespond', { topic_id: sdkTopic, req_id: p.req_id, granted: true }), { status: 'ok' });
  const done = await c.waitEvent('timer turn outcome', (e) => e.event === 'acp:event' && e.topic_id === sdkTopic &&
    e.event_type === 'turn_outcome' && /^timer-\d+$/.test(e.turn_id ?? ''), kTurnMs);
  console.log(`turn timer ${done.turn_id}`);
  c.close();
}

const scenarios = { conversation, restart, 'bad-input': badInput, remote, 'silent-host': silentHost, 'timer-turn': timerTurn };
try {
  await scenarios[scenario]();
  console.log(`${scenario}: ok`);
  process.exit(0);
} catch (e) {
  console.error(`${scenario}: ${e.stack || e}`);
  process.exit(1);
}
