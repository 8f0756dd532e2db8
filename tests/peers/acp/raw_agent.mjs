// A hand-made agent for the transport tests: it speaks JSON-RPC lines itself, so a test
// can put any bytes on its standard output and error and read back what it received.
//
//   node raw_agent.mjs [normal|stubborn|usage] [initialize delay in ms, or a gate file] [any marker]
//
// A gate file (any path, not a number) holds the initialize answer until the file exists.
//
// "stubborn" ignores the end of its input and starts a grandchild (same process group)
// that keeps standard output open; "usage" reports a usage update after session/new. Requests (all answer on stdout unless noted):
//   initialize, session/new, session/load  minimal answers, so a client start succeeds
//   echo      {"line": the request line exactly as received}
//   received  {"lines": every line received before this one}
//   slow      answers {"slow": params.tag} after params.ms milliseconds
//   big       {"data": params.size times "x"}
//   raw       writes params.parts ({"text"} with "{{id}}" as the request id, or {"b64"})
//             to stdout; no answer of its own
//   stderr    writes params.parts to stderr, then answers {}
//   flood     writes params.bytes bytes of "x" to stdout without a line feed (or, with
//             params.forever, until its input ends), reporting "flooded N MiB" on stderr
//             after every 64 MiB; then a line feed and the answer {"flooded": bytes}
//   pids      {"pid", "child": the grandchild's pid or 0}
//   exit      exits with params.code at once, without an answer
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';

const mode = process.argv[2] ?? 'normal';
const initializeWait = process.argv[3] ?? '0';
const received = [];
let grandchild = null;

if (mode === 'stubborn') {
  grandchild = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], {
    stdio: ['ignore', 'inherit', 'ignore'],
  });
  setInterval(() => {}, 1000);
}

function send(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

function reply(id, result) {
  send({ jsonrpc: '2.0', id, result });
}

function bytesOf(parts, id) {
  return Buffer.concat(
    (parts ?? []).map((p) =>
      p.b64 !== undefined
        ? Buffer.from(p.b64, 'base64')
        : Buffer.from(p.text.replaceAll('{{id}}', JSON.stringify(id))),
    ),
  );
}

const kMiB = 1024 * 1024;
let inputEnded = false;

// Writes with the pipe's back-pressure, so the agent's memory stays flat.
async function flood(id, params) {
  const piece = Buffer.alloc(kMiB, 'x');
  let written = 0;
  while (params.forever ? !inputEnded : written < params.bytes) {
    const size = params.forever ? kMiB : Math.min(kMiB, params.bytes - written);
    if (!process.stdout.write(size === kMiB ? piece : piece.subarray(0, size))) {
      await new Promise((resolve) => process.stdout.once('drain', resolve));
    } else {
      await new Promise(setImmediate);  // lets the end of input be seen
    }
    written += size;
    if (written % (64 * kMiB) === 0) process.stderr.write(`flooded ${written / kMiB} MiB\n`);
  }
  process.stdout.write('\n');
  reply(id, { flooded: written });
}

function afterInitializeWait(answer) {
  if (/^\d+$/.test(initializeWait)) {
    setTimeout(answer, Number(initializeWait));
    return;
  }
  const poll = setInterval(() => {
    if (!existsSync(initializeWait)) return;
    clearInterval(poll);
    answer();
  }, 10);
}

const handlers = {
  initialize: (id) =>
    afterInitializeWait(() =>
      reply(id, { protocolVersion: 1, agentCapabilities: {}, authMethods: [] }),
    ),
  'session/new': (id) => {
    reply(id, { sessionId: 'raw-session' });
    if (mode === 'usage') {
      send({
        jsonrpc: '2.0',
        method: 'session/update',
        params: {
          sessionId: 'raw-session',
          update: { sessionUpdate: 'usage_update', used: 5000, size: 200000 },
        },
      });
    }
  },
  'session/load': (id, params) => reply(id, { sessionId: params.sessionId }),
  echo: (id, params, line) => reply(id, { line }),
  received: (id) => reply(id, { lines: received.slice(0, -1) }),
  slow: (id, params) => setTimeout(() => reply(id, { slow: params.tag ?? true }), params.ms),
  big: (id, params) => reply(id, { data: 'x'.repeat(params.size) }),
  raw: (id, params) => process.stdout.write(bytesOf(params.parts, id)),
  stderr: (id, params) => {
    process.stderr.write(bytesOf(params.parts, id));
    reply(id, {});
  },
  flood: (id, params) => flood(id, params),
  pids: (id) => reply(id, { pid: process.pid, child: grandchild?.pid ?? 0 }),
  exit: (id, params) => process.exit(params.code ?? 0),
};

function handle(line) {
  received.push(line);
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    return;
  }
  if (msg.method === undefined || msg.id === undefined) return;
  const handler = handlers[msg.method];
  if (handler) handler(msg.id, msg.params ?? {}, line);
  else send({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'method not found' } });
}

let pending = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  pending += chunk;
  let nl;
  while ((nl = pending.indexOf('\n')) >= 0) {
    handle(pending.slice(0, nl));
    pending = pending.slice(nl + 1);
  }
});
process.stdin.on('end', () => {
  inputEnded = true;
  if (mode !== 'stubborn') process.exit(0);
});
