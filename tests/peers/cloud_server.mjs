// A stand-in for the cloud configuration service, for tests.
//
//   node cloud_server.mjs [--https] [--redirect-to BASE]
//
// Listens on 127.0.0.1 at a free port and prints the port first. --https serves a freshly
// made self-signed certificate (which a client must refuse); --redirect-to answers every
// request with 307 to BASE plus the request's path.
//
// The service:
//   POST   /v1/auth/register  {username, password, display_name, email} -> token reply (409 when taken)
//   POST   /v1/auth/login     {username, password}                      -> token reply (401 when wrong)
//   POST   /v1/auth/refresh   {refresh_token}                           -> token reply; every refresh
//                             token works once (a second use is 401) and is replaced by the reply's
//   POST   /v1/auth/logout    Bearer                                    -> 204, the session's tokens revoked
//   GET    /v1/configs?kind=K Bearer                                    -> {items: [Document...]}
//   PUT    /v1/configs/K/KEY  Bearer {payload, version}                 -> Document with version + 1;
//                             409 {error: {message}} when version is not the stored one (0: none)
//   DELETE /v1/configs/K/KEY  Bearer                                    -> 204 (404 when absent)
// A token reply is {access_token, refresh_token, expires_in, user: {id, username, display_name, email}};
// errors are {error: {message}}; an unknown, revoked or expired access token is 401.
//
// Test controls (never recorded):
//   GET/DELETE /__requests   the requests so far ({method, path, headers, body}) / forget them
//   POST /__control          {expiresIn, refreshDelayMs, omitUser, next: {status, contentType, body, size, location}}
//                            expiresIn: lifetime of new access tokens (default 3600 s); refreshDelayMs:
//                            a pause before each refresh answer; omitUser: token replies without
//                            user; next: the reply to the next service request, once (size: a body
//                            of that many bytes of "x")

import http from 'node:http';
import https from 'node:https';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';

const args = process.argv.slice(2);
const useHttps = args.includes('--https');
const redirectAt = args.indexOf('--redirect-to');
const redirectTo = redirectAt >= 0 ? args[redirectAt + 1] : '';

const users = new Map(); // username -> {id, username, password, display_name, email}
const access = new Map(); // token -> {user, expires, session}
const refresh = new Map(); // token -> {user, session}
const docs = new Map(); // `${userId}\n${kind}\n${key}` -> Document
let nextUserId = 1;
let nextSession = 1;
let requests = [];
const control = { expiresIn: 3600, refreshDelayMs: 0, omitUser: false, next: null };

const token = () => randomBytes(16).toString('hex');
const now = () => Math.floor(Date.now() / 1000);

function send(res, status, value) {
  if (value === undefined) {
    res.writeHead(status);
    res.end();
    return;
  }
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}
const fail = (res, status, message) => send(res, status, { error: { message } });

function publicUser(u) {
  const out = { id: u.id, username: u.username, display_name: u.display_name };
  if (u.email) out.email = u.email;
  return out;
}

function issue(user, session) {
  const a = token();
  const r = token();
  access.set(a, { user, expires: now() + control.expiresIn, session });
  refresh.set(r, { user, session });
  const reply = { access_token: a, refresh_token: r, expires_in: control.expiresIn };
  if (!control.omitUser) reply.user = publicUser(user);
  return reply;
}

function bearer(req) {
  const h = req.headers.authorization || '';
  if (!h.startsWith('Bearer ')) return null;
  const entry = access.get(h.slice(7));
  if (!entry || entry.expires <= now()) return null;
  return entry;
}

function revokeSession(session) {
  for (const [k, v] of access) if (v.session === session) access.delete(k);
  for (const [k, v] of refresh) if (v.session === session) refresh.delete(k);
}

function parse(body) {
  try {
    return body ? JSON.parse(body) : {};
  } catch {
    return null;
  }
}

async function service(req, res, url, body) {
  const path = url.pathname;
  const json = parse(body);
  if (req.method === 'POST' && path === '/v1/auth/register') {
    if (!json || !json.username || !json.password) return fail(res, 400, '用户名和密码不能为空');
    if (users.has(json.username)) return fail(res, 409, '用户名已存在');
    const u = {
      id: nextUserId++,
      username: json.username,
      password: json.password,
      display_name: json.display_name || json.username,
      email: json.email || '',
    };
    users.set(u.username, u);
    return send(res, 200, issue(u, nextSession++));
  }
  if (req.method === 'POST' && path === '/v1/auth/login') {
    const u = json && users.get(json.username);
    if (!u || u.password !== json.password) return fail(res, 401, '用户名或密码错误');
    return send(res, 200, issue(u, nextSession++));
  }
  if (req.method === 'POST' && path === '/v1/auth/refresh') {
    const entry = json && refresh.get(json.refresh_token);
    if (control.refreshDelayMs > 0) await new Promise((r) => setTimeout(r, control.refreshDelayMs));
    if (!entry) return fail(res, 401, '刷新令牌无效或已使用');
    refresh.delete(json.refresh_token);
    return send(res, 200, issue(entry.user, entry.session));
  }
  const auth = bearer(req);
  if (!auth) return fail(res, 401, '访问令牌无效或已过期');
  if (req.method === 'POST' && path === '/v1/auth/logout') {
    revokeSession(auth.session);
    return send(res, 204);
  }
  if (req.method === 'GET' && path === '/v1/configs') {
    const kind = url.searchParams.get('kind') || '';
    const items = [];
    for (const [k, d] of docs) if (k.startsWith(`${auth.user.id}\n${kind}\n`)) items.push(d);
    return send(res, 200, { items });
  }
  const m = /^\/v1\/configs\/([^/]+)\/([^/]+)$/.exec(path);
  if (m) {
    const kind = decodeURIComponent(m[1]);
    const key = decodeURIComponent(m[2]);
    const id = `${auth.user.id}\n${kind}\n${key}`;
    const stored = docs.get(id);
    if (req.method === 'PUT') {
      if (!json || typeof json.version !== 'number' || !('payload' in json)) return fail(res, 400, '请求无效');
      const current = stored ? stored.version : 0;
      if (json.version !== current) return fail(res, 409, `版本冲突: 云端为 ${current}`);
      const doc = { kind, key, payload: json.payload, version: current + 1, updated_at: Date.now() };
      docs.set(id, doc);
      return send(res, 200, doc);
    }
    if (req.method === 'DELETE') {
      if (!stored) return fail(res, 404, '配置不存在');
      docs.delete(id);
      return send(res, 204);
    }
  }
  return fail(res, 404, '接口不存在');
}

async function handle(req, res) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = Buffer.concat(chunks).toString('utf8');
  const url = new URL(req.url, 'http://localhost');
  if (url.pathname === '/__requests') {
    if (req.method === 'DELETE') requests = [];
    return send(res, 200, req.method === 'DELETE' ? {} : requests);
  }
  if (url.pathname === '/__control') {
    Object.assign(control, parse(body) || {});
    return send(res, 200, {});
  }
  requests.push({ method: req.method, path: req.url, headers: req.headers, body });
  if (redirectTo) {
    res.writeHead(307, { Location: redirectTo + req.url, 'Content-Length': 0 });
    return res.end();
  }
  if (control.next) {
    const n = control.next;
    control.next = null;
    const payload = n.size ? Buffer.alloc(n.size, 'x') : Buffer.from(n.body || '');
    res.writeHead(n.status || 200, {
      'Content-Type': n.contentType || 'text/plain',
      'Content-Length': payload.length,
      ...(n.location ? { Location: n.location } : {}),
    });
    return res.end(payload);
  }
  return service(req, res, url, body);
}

function selfSigned() {
  const dir = mkdtempSync(join(tmpdir(), 'cloud-cert-'));
  try {
    execFileSync('openssl', [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem'), '-days', '1',
      '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
    ], { stdio: 'ignore' });
    return { key: readFileSync(join(dir, 'key.pem')), cert: readFileSync(join(dir, 'cert.pem')) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const onRequest = (req, res) => {
  handle(req, res).catch((e) => {
    if (!res.headersSent) fail(res, 500, String(e));
  });
};
const server = useHttps ? https.createServer(selfSigned(), onRequest) : http.createServer(onRequest);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
