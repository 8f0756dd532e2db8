import { expect, test } from 'vitest';
import { OutputPump, type FlowLimits } from './flow';

// A terminal that parses only when the test says so.
class SlowTerminal {
  writes: string[] = [];
  private callbacks: (() => void)[] = [];
  write = (data: string, done: () => void) => {
    this.writes.push(data);
    this.callbacks.push(done);
  };
  parseOne(): void {
    this.callbacks.shift()?.();
  }
  parseAll(): void {
    while (this.callbacks.length) this.parseOne();
  }
  text(): string {
    return this.writes.join('');
  }
}

const limits: FlowLimits = { high: 10, low: 4, maxWrite: 6 };

test('stops above the high-water mark and resumes only at the low-water mark', () => {
  const term = new SlowTerminal();
  const pump = new OutputPump(term.write, limits);
  for (const c of ['aaaa', 'bbbb', 'cccc', 'dddd', 'eeee']) pump.push(c);
  // 4 + 4 + 4 = 12 > 10: the third write pauses the feed.
  expect(term.writes).toEqual(['aaaa', 'bbbb', 'cccc']);
  expect(pump.pendingSize()).toBe(12);
  expect(pump.queuedSize()).toBe(8);
  term.parseOne(); // 8 pending: still above the low mark
  expect(term.writes).toHaveLength(3);
  term.parseOne(); // 4 pending: resume, and the two queued chunks go as one write
  expect(term.writes).toEqual(['aaaa', 'bbbb', 'cccc', 'dddd', 'eeee']);
  term.parseAll();
  expect(pump.pendingSize() + pump.queuedSize()).toBe(0);
});

test('joins small chunks up to the write size and never splits a large one', () => {
  const term = new SlowTerminal();
  const pump = new OutputPump(term.write, { high: 0, low: 0, maxWrite: 6 });
  pump.push('x'); // goes at once and pauses (high 0)
  for (const c of ['ab', 'cd', 'ef', 'g', '0123456789', 'h']) pump.push(c);
  term.parseAll();
  term.parseAll();
  term.parseAll();
  expect(term.writes).toEqual(['x', 'abcdef', 'g', '0123456789', 'h']);
});

test('a writer that finishes inside write keeps the order and does not recurse', () => {
  const seen: string[] = [];
  let depth = 0;
  let deepest = 0;
  const pump = new OutputPump(
    (data, done) => {
      depth++;
      deepest = Math.max(deepest, depth);
      seen.push(data);
      done();
      depth--;
    },
    { high: 1, low: 0, maxWrite: 1 },
  );
  const chunks = Array.from({ length: 50 }, (_, i) => `${i},`);
  for (const c of chunks) pump.push(c);
  expect(seen.join('')).toBe(chunks.join(''));
  expect(deepest).toBe(1);
});

test('a long burst arrives whole and in order while pending stays bounded', async () => {
  const term = new SlowTerminal();
  const pump = new OutputPump(term.write, { high: 1000, low: 200, maxWrite: 300 });
  let expected = '';
  let maxPending = 0;
  for (let i = 0; i < 2000; i++) {
    const chunk = `line ${i} \u4e2d\u6587 \x1b[32mok\x1b[0m\r\n`;
    expected += chunk;
    pump.push(chunk);
    maxPending = Math.max(maxPending, pump.pendingSize());
    if (i % 7 === 0) term.parseOne();
  }
  const drained = pump.whenDrained();
  term.parseAll();
  while (pump.queuedSize() > 0) term.parseAll();
  await drained;
  expect(term.text()).toBe(expected);
  // Never more than the high mark plus one write beyond it.
  expect(maxPending).toBeLessThanOrEqual(1000 + 300);
});

test('after dispose nothing more is written', () => {
  const term = new SlowTerminal();
  const pump = new OutputPump(term.write, limits);
  for (const c of ['aaaaaa', 'bbbbbb', 'cccccc']) pump.push(c);
  pump.dispose();
  term.parseAll();
  pump.push('late');
  expect(term.writes).toEqual(['aaaaaa', 'bbbbbb']);
});
