// A stand-in for the desktop's agent bridge, for the relay agent's bridge-source tests:
// "/internal/ws" with the local_token check and a few scripted methods.
//   node fake_desktop.mjs <token>     prints {"ready":true,"port":N}
// Methods: Echo (result: the params), Fail (error "boom"), FailEmpty (error ""), Slow
// (answered after params.ms), Push (sends params.frame to the client as it is), Drop
// (closes the connection unanswered), ListTopics (two rows with desktop-only keys).
import http from 'node:http';
import { WebSocketServer } from 'ws';

const token = process.argv[2];
const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
const wss = new WebSocketServer({ noServer: true });
let connections = 0;

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname !== '/internal/ws' || url.searchParams.get('local_token') !== token) {
    console.log('refused upgrade');
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 13\r\n\r\nunauthorized\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    connections++;
    ws.on('message', (raw) => {
      const f = JSON.parse(raw.toString('utf8'));
      if (!f.call_id) return;
      const reply = (body) => ws.send(JSON.stringify({ call_id: f.call_id, ...body }));
      const p = f.params || {};
      switch (f.method) {
        case 'Echo': return reply({ result: { ...p, connections }, error: null });
        case 'Fail': return reply({ result: { status: 'ok' }, error: 'boom' });
        case 'FailEmpty': return reply({ error: '' });
        case 'Slow': return setTimeout(() => reply({ result: { late: true }, error: null }), p.ms);
        case 'Push': ws.send(JSON.stringify(p.frame)); return reply({ result: {}, error: null });
        case 'Drop': return ws.terminate();
        case 'ListTopics':
          return reply({ error: null, result: [
            { id: 't1', short_id: 't1short', name: 'one', description: '', work_dir: '/w', tool_id: 'bash',
              model_id: 'm', provider_id: 'p', mode: 'simple', mode_type: 'cli', session_state: 'stopped',
              session_status: '', cols: 220, rows: 50, created_at: '2026-01-02T15:04:05Z', sort_index: 0,
              context_used: 5, last_outcome: 'done' },
            { id: 't2', name: 'two', description: 'd', work_dir: '/w2', tool_id: 'x', mode: 'm',
              mode_type: 'acp', tags: ['tag'], session_state: 'idle', session_status: 'acp idle', sort_index: 1 },
          ] });
        default: return reply({ result: {}, error: `unknown method: ${f.method}` });
      }
    });
  });
});
server.listen(Number(process.argv[3] || 0), '127.0.0.1', () => console.log(JSON.stringify({ ready: true, port: server.address().port })));
