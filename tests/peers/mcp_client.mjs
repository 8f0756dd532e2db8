// An MCP client on the official SDK driving `pendrel-cli mcp` over its stdio transport,
// run by the end-to-end tests against a headless desktop.
// Usage: node mcp_client.mjs <pendrel-cli binary> <agent topic name> <shell topic id>
// Prints one JSON report on standard output (what each step answered); the test checks it.
// The server is spawned with this process's whole environment (the test's data folder).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [, , bin, agent, shell] = process.argv;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const report = { errors: [], stderr: '' };
const transport = new StdioClientTransport({
  command: bin,
  args: ['mcp'],
  env: { ...process.env },
  stderr: 'pipe',
});
transport.stderr.on('data', (d) => { report.stderr += d.toString('utf8'); });
const client = new Client({ name: 'pendrel-e2e', version: '1.0.0' });
client.onerror = (e) => report.errors.push(String(e));

async function call(name, args) {
  const r = await client.callTool({ name, arguments: args });
  return { items: r.content.length, text: r.content[0].text, isError: r.isError === true };
}

async function waitForStatus(topic, want, ms) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    last = await call('get_topic_status', { topic_id: topic });
    if (JSON.parse(last.text).status === want) return last;
    await sleep(200);
  }
  return last;
}

try {
  await client.connect(transport);
  const child = transport._process;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  report.server = client.getServerVersion();
  report.capabilities = client.getServerCapabilities();
  report.tools = (await client.listTools()).tools;

  report.list = await call('list_topics', {});
  report.listByName = await call('list_topics', { name: '*AGE*' });
  report.listNone = await call('list_topics', { state: 'running' });
  report.unknownTopic = await call('get_topic_status', { topic_id: 'no-such-topic' });
  report.statusBefore = await call('get_topic_status', { topic_id: agent });

  // The example agent asks for permission in every turn: answer it while the wait runs.
  const waiting = call('send_input_and_wait', { topic_id: agent, input: 'hello agent', timeout_seconds: 90 });
  report.permission = await waitForStatus(agent, 'waiting_permission', 60000);
  report.respond = await call('respond_permission', { topic_id: agent, granted: true });
  report.wait = await waiting;

  report.output = await call('get_recent_output', { topic_id: agent });
  report.user = await call('get_recent_user_message', { topic_id: agent });
  report.toolCalls = await call('get_recent_tool_calls', { topic_id: agent });
  await sleep(1100);  // past list_topics' one second of cache
  report.listIdle = await call('list_topics', { state: 'idle' });
  report.chat = await call('get_chat_history', { topic_id: agent, types: 'user,assistant' });
  report.shellResize = await call('resize_terminal', { topic_id: shell, cols: 0, rows: 24 });

  const closing = Date.now();
  await client.close();
  report.exit = await exited;
  report.closeMs = Date.now() - closing;
} catch (e) {
  report.errors.push(String(e && e.stack ? e.stack : e));
}
process.stdout.write(JSON.stringify(report) + '\n');
process.exit(0);
