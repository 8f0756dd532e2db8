// Feeds terminal output to xterm.js no faster than it parses it. The hub pushes output as
// events and cannot be slowed down, so chunks wait in a queue here; what has been handed
// to the terminal but not yet parsed (its write callback not called) is "pending". Above
// the high-water mark feeding stops, so a fast tool never floods the parser and freezes
// the page; it resumes once the terminal has caught up to the low-water mark. Nothing is
// ever dropped: the queue only grows while the terminal is behind.
//
//   const pump = new OutputPump((data, done) => term.write(data, done));
//   on('session:output:' + id, (text) => pump.push(text));

// Hands some output to the terminal; done() is called once it has been parsed
// (xterm.js calls it later; a test writer may call it at once).
export type Writer = (data: string, done: () => void) => void;

// Sizes in UTF-16 code units, the unit of the strings that reach the terminal.
export interface FlowLimits {
  high: number; // stop feeding when more than this is pending
  low: number; // resume when pending has fallen to this
  maxWrite: number; // queued chunks are joined into writes of about this size
}

// xterm.js parses a few MB/s; 256 K pending keeps the page responsive while a burst
// drains, and 64 K writes keep the number of callbacks low without long parse slices.
export const kDefaultLimits: FlowLimits = { high: 256 * 1024, low: 32 * 1024, maxWrite: 64 * 1024 };

export class OutputPump {
  private queue: string[] = [];
  private queued = 0;
  private pending = 0;
  private paused = false;
  private feeding = false; // guards against a writer that calls done() inside write
  private disposed = false;
  private drainWaiters: (() => void)[] = [];

  constructor(
    private readonly writer: Writer,
    private readonly limits: FlowLimits = kDefaultLimits,
  ) {}

  push(chunk: string): void {
    if (this.disposed || chunk === '') return;
    this.queue.push(chunk);
    this.queued += chunk.length;
    this.feed();
  }

  // Output waiting in the queue and output handed over but not yet parsed.
  queuedSize(): number {
    return this.queued;
  }
  pendingSize(): number {
    return this.pending;
  }

  // Resolves once everything pushed so far has been parsed by the terminal.
  whenDrained(): Promise<void> {
    if (this.idle()) return Promise.resolve();
    return new Promise((resolve) => this.drainWaiters.push(resolve));
  }

  // The terminal is gone: later pushes and callbacks do nothing.
  dispose(): void {
    this.disposed = true;
    this.queue = [];
    this.queued = 0;
    const waiters = this.drainWaiters;
    this.drainWaiters = [];
    for (const w of waiters) w();
  }

  private idle(): boolean {
    return this.queued === 0 && this.pending === 0;
  }

  private feed(): void {
    if (this.feeding) return;
    this.feeding = true;
    try {
      while (!this.paused && !this.disposed && this.queue.length > 0) {
        const data = this.takeWrite();
        this.pending += data.length;
        if (this.pending > this.limits.high) this.paused = true;
        this.writer(data, () => this.written(data.length));
      }
    } finally {
      this.feeding = false;
    }
  }

  // Joins queued chunks up to maxWrite; a larger chunk goes whole (cutting it could
  // split a surrogate pair or an escape sequence between writes for no gain).
  private takeWrite(): string {
    let size = this.queue[0].length;
    let count = 1;
    while (count < this.queue.length && size + this.queue[count].length <= this.limits.maxWrite) {
      size += this.queue[count].length;
      count++;
    }
    const data = count === 1 ? this.queue[0] : this.queue.slice(0, count).join('');
    this.queue.splice(0, count);
    this.queued -= data.length;
    return data;
  }

  private written(size: number): void {
    if (this.disposed) return;
    this.pending -= size;
    if (this.paused && this.pending <= this.limits.low) {
      this.paused = false;
      this.feed();
    }
    if (this.idle()) {
      const waiters = this.drainWaiters;
      this.drainWaiters = [];
      for (const w of waiters) w();
    }
  }
}
