// A relay server for the agent's tests, written from the relay's documented messages:
// the auth endpoint, "/ws/agent" (register_agent and its acknowledgement, unicast
// delivery, relay-level "ping"), "/ws/client" (ids assigned, register_client and
// client_disconnected sent to the agent), optional TLS, an HTTP CONNECT proxy, and
// hooks a test drives over POST /control to drop, replay, tamper, delay or go silent, and
// to hand a client a plaintext marker (to order a test's steps against its messages).
//
//   node test_relay.mjs --agent-id a1 --key k1 [--tls-cert c --tls-key k] [--proxy]
// Prints one JSON line {"ready":true,"port":N,"proxy_port":M} when listening.
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import fs from 'node:fs';
import { randomBytes } from 'node:crypto';
import { WebSocketServer } from 'ws';

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith('--')) acc.push([a.slice(2), all[i + 1] && !all[i + 1].startsWith('--') ? all[i + 1] : true]);
  return acc;
}, []));

const tls = Boolean(args['tls-cert']);
const state = {
  agentId: args['agent-id'] || 'a1',
  key: args['key'] || 'k1',
  tickets: new Set(),
  authCount: 0,
  authOverride: null,      // {status, body}
  ackMode: 'ok',           // ok | none | bad | noroom
  silent: false,           // no WebSocket pongs, no messages to the agent
  delayMs: 0,              // client-to-agent forwarding delay
  tamperNext: new Set(),   // client ids whose next "enc" gets a flipped byte
  lastFromClient: new Map(),
  agent: null,
  agentConnections: 0,
  registrations: 0,
  pingsSeen: 0,
  pongs: 0,
  agentMessages: [],
  agentCloseCodes: [],
  clients: new Map(),
  nextClient: 1,
  tunnels: 0,
};

function sendToAgent(obj) {
  if (state.agent && state.agent.readyState === 1 && !state.silent) {
    state.agent.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
  }
}

function json(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

async function control(op) {
  switch (op.op) {
    case 'state':
      return {
        agent_connected: Boolean(state.agent && state.agent.readyState === 1),
        agent_connections: state.agentConnections,
        registrations: state.registrations,
        pings_seen: state.pingsSeen,
        pongs: state.pongs,
        auth_count: state.authCount,
        agent_messages: state.agentMessages,
        agent_close_codes: state.agentCloseCodes,
        clients: [...state.clients.keys()],
        tunnels: state.tunnels,
      };
    case 'auth': state.authOverride = op.status ? { status: op.status, body: op.body ?? '' } : null; return {};
    case 'ack': state.ackMode = op.mode; return {};
    case 'silent': state.silent = Boolean(op.on); return {};
    case 'delay': state.delayMs = op.ms || 0; return {};
    case 'drop_agent': if (state.agent) state.agent.terminate(); return {};
    case 'send_agent': sendToAgent(op.text ?? JSON.stringify(op.message)); return {};
    case 'send_agent_big': sendToAgent('{"type":"x","pad":"' + 'a'.repeat(op.bytes) + '"}'); return {};
    case 'send_client': {
      const ws = state.clients.get(op.client);
      if (ws) ws.send(JSON.stringify(op.message));
      return { sent: Boolean(ws) };
    }
    case 'tamper_next': state.tamperNext.add(op.client); return {};
    case 'replay_last': {
      const last = state.lastFromClient.get(op.client);
      if (last) sendToAgent(last);
      return { replayed: Boolean(last) };
    }
    case 'clear': state.agentMessages = []; return {};
    case 'ticket': { const t = randomBytes(12).toString('hex'); state.tickets.add(t); return { ticket: t }; }
    default: return { error: 'unknown op' };
  }
}

async function onRequest(req, res) {
  const url = new URL(req.url, 'http://x');
  if (req.method === 'POST' && url.pathname === '/api/agent/auth') {
    state.authCount++;
    const body = await readBody(req);
    if (state.authOverride) {
      res.writeHead(state.authOverride.status, { 'Content-Type': 'text/plain' });
      return res.end(state.authOverride.body);
    }
    let login = {};
    try { login = JSON.parse(body); } catch { return json(res, 400, { error: 'bad json' }); }
    if (login.agent_id !== state.agentId || login.key !== state.key) {
      res.writeHead(401, { 'Content-Type': 'text/plain' });
      return res.end('invalid agent credentials');
    }
    const ticket = randomBytes(12).toString('hex');
    state.tickets.add(ticket);
    const scheme = tls ? 'wss' : 'ws';
    const host = args['public-host'] || '127.0.0.1';
    return json(res, 200, { relay_url: `${scheme}://${host}:${server.address().port}`, ticket });
  }
  res.writeHead(404);
  res.end();
}

const server = tls
  ? https.createServer({ cert: fs.readFileSync(args['tls-cert']), key: fs.readFileSync(args['tls-key']) }, onRequest)
  : http.createServer(onRequest);

const agentWss = new WebSocketServer({ noServer: true, autoPong: false, maxPayload: 64 * 1024 * 1024 });
const clientWss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/ws/agent') {
    const ticket = url.searchParams.get('ticket');
    if (!ticket || !state.tickets.has(ticket)) {
      socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    state.tickets.delete(ticket);
    agentWss.handleUpgrade(req, socket, head, (ws) => onAgent(ws));
  } else if (url.pathname === '/ws/client') {
    clientWss.handleUpgrade(req, socket, head, (ws) => onClient(ws, url.searchParams.get('id')));
  } else {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
  }
});

function onAgent(ws) {
  if (state.agent) state.agent.terminate();
  state.agent = ws;
  state.agentConnections++;
  let registered = false;
  ws.on('ping', (data) => { state.pingsSeen++; if (!state.silent) ws.pong(data); });
  ws.on('message', (data) => {
    const text = data.toString('utf8');
    let msg;
    try { msg = JSON.parse(text); } catch { state.agentMessages.push({ invalid: text.slice(0, 200) }); return; }
    if (msg.type === 'register_agent') {
      state.registrations++;
      state.agentMessages.push(msg);
      if (!registered) {
        registered = true;
        if (state.ackMode === 'ok') ws.send(JSON.stringify({ type: 'register_agent_ack', room_id: 'room-1' }));
        else if (state.ackMode === 'noroom') ws.send(JSON.stringify({ type: 'register_agent_ack' }));
        else if (state.ackMode === 'bad') ws.send(JSON.stringify({ type: 'hello_there' }));
      }
      return;
    }
    if (msg.type === 'pong') { state.pongs++; return; }
    if (msg.type === 'unicast') {
      state.agentMessages.push({ type: 'unicast', client_id: msg.client_id, payload_type: msg.payload && msg.payload.type });
      const client = state.clients.get(msg.client_id);
      if (client && client.readyState === 1) client.send(JSON.stringify(msg.payload));
      return;
    }
    state.agentMessages.push(msg);
  });
  ws.on('close', (code) => {
    state.agentCloseCodes.push(code);
    if (state.agent === ws) state.agent = null;
  });
}

function onClient(ws, wanted) {
  const id = wanted || `c_${state.nextClient++}`;
  state.clients.set(id, ws);
  ws.send(JSON.stringify({ type: 'client_registered', client_id: id }));
  sendToAgent({ type: 'register_client', client_id: id });
  ws.on('message', (data) => {
    let msg;
    try { msg = JSON.parse(data.toString('utf8')); } catch { return; }
    if (typeof msg !== 'object' || msg === null) return;
    msg.client_id = id;  // the relay, not the client, names the sender
    if (msg.type === 'enc' && state.tamperNext.has(id)) {
      state.tamperNext.delete(id);
      const c = Buffer.from(msg.c, 'base64');
      c[0] ^= 1;
      msg.c = c.toString('base64');
    }
    const text = JSON.stringify(msg);
    state.lastFromClient.set(id, text);
    if (state.delayMs > 0) setTimeout(() => sendToAgent(text), state.delayMs);
    else sendToAgent(text);
  });
  ws.on('close', () => {
    if (state.clients.get(id) === ws) state.clients.delete(id);
    sendToAgent({ type: 'client_disconnected', client_id: id });
  });
}

let proxy = null;
if (args['proxy']) {
  proxy = http.createServer((req, res) => { res.writeHead(405); res.end(); });
  proxy.on('connect', (req, clientSocket, head) => {
    const [host, port] = req.url.split(/:(?=\d+$)/);
    state.tunnels++;
    // Test host names stand for this machine: no test traffic leaves loopback.
    const target = net.isIP(host.replace(/^\[|\]$/g, '')) ? host.replace(/^\[|\]$/g, '') : '127.0.0.1';
    const upstream = net.connect(Number(port), target, () => {
      clientSocket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head && head.length) upstream.write(head);
      upstream.pipe(clientSocket);
      clientSocket.pipe(upstream);
    });
    upstream.on('error', () => clientSocket.destroy());
    clientSocket.on('error', () => upstream.destroy());
  });
}

// The hooks on a plain port of their own, so a test drives a TLS relay without its CA.
const controlServer = http.createServer(async (req, res) => {
  if (req.method !== 'POST' || req.url !== '/control') { res.writeHead(404); return res.end(); }
  const op = JSON.parse(await readBody(req) || '{}');
  json(res, 200, await control(op));
});

server.listen(Number(args.port || 0), '127.0.0.1', () => {
  controlServer.listen(0, '127.0.0.1', () => {
    const done = () => console.log(JSON.stringify({
      ready: true, port: server.address().port, control_port: controlServer.address().port,
      proxy_port: proxy ? proxy.address().port : 0,
    }));
    if (proxy) proxy.listen(0, '127.0.0.1', done); else done();
  });
});
