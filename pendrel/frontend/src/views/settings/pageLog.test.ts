import { afterEach, expect, test } from 'vitest';
import { setBridge } from '../../api/bridge';
import { FakeBridge } from '../../api/fake';
import { installPageLog, logLine, RateLimit, writer } from './pageLog';

afterEach(() => setBridge(null));

test('a burst is cut at the limit and the next written line tells how many were left out', () => {
  let now = 0;
  const lines: string[] = [];
  const send = writer(new RateLimit(2, 1000), (l) => lines.push(l), () => now);
  for (const t of ['a', 'b', 'c', 'd']) send(t);
  expect(lines).toEqual(['a', 'b']);
  now = 999;
  send('e');
  expect(lines).toEqual(['a', 'b']);
  now = 1000;
  send('f');
  expect(lines).toEqual(['a', 'b', '[page] 已省略 3 条页面错误', 'f']);
});

test('a stack trace becomes one line', () => {
  expect(logLine('error', 'TypeError: x\n    at f (a.js:1)\r\n    at g', 'a.js:1:2')).toBe(
    '[error] TypeError: x | at f (a.js:1) | at g (a.js:1:2)',
  );
});

test('window errors are written through the program', () => {
  const fake = new FakeBridge();
  setBridge(fake);
  const remove = installPageLog();
  window.dispatchEvent(new ErrorEvent('error', { message: 'boom', filename: 'app.js', lineno: 3, colno: 4 }));
  remove();
  window.dispatchEvent(new ErrorEvent('error', { message: 'after' }));
  expect(fake.callsOf('WriteFrontendLog')).toEqual([['[error] boom (app.js:3:4)']]);
});

test('a rejection with an Error keeps its message even when the stack lacks it', async () => {
  const fake = new FakeBridge();
  setBridge(fake);
  const remove = installPageLog();
  const err = new TypeError('x is undefined');
  err.stack = 'f@app.js:1:2\ng@app.js:3:4';
  const e = new Event('unhandledrejection') as Event & { reason?: unknown };
  e.reason = err;
  window.dispatchEvent(e);
  remove();
  expect(fake.callsOf('WriteFrontendLog')).toEqual([['[unhandledrejection] TypeError: x is undefined | f@app.js:1:2 | g@app.js:3:4']]);
});
