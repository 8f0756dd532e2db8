// Page errors (uncaught exceptions and unhandled promise rejections) go to the program's
// front-end log, so a fault in the window leaves a trace after it is closed. A page stuck
// in an error loop must not flood the log: at most LIMIT lines a minute are written, and
// the next written line says how many were left out.
import { call, errorText, hasProgram } from '../../api/bridge';

const LIMIT = 10;
const WINDOW_MS = 60_000;
const MAX_LINE = 2000;

// Admits at most `limit` events in any `windowMs`; counts the ones it turns away.
export class RateLimit {
  private times: number[] = [];
  dropped = 0;
  constructor(private limit: number, private windowMs: number) {}

  admit(now: number): boolean {
    this.times = this.times.filter((t) => now - t < this.windowMs);
    if (this.times.length >= this.limit) {
      this.dropped++;
      return false;
    }
    this.times.push(now);
    return true;
  }
}

// One log line: the log keeps a line per entry, so line breaks (stack traces) are folded.
export function logLine(kind: string, text: string, where = ''): string {
  let line = `[${kind}] ${text}${where ? ` (${where})` : ''}`.replace(/\s*[\r\n]+\s*/g, ' | ');
  if (line.length > MAX_LINE) line = line.slice(0, MAX_LINE) + '…';
  return line;
}

function reasonText(reason: unknown): string {
  if (reason instanceof Error) {
    // WebKit's stack holds only the frames; V8's begins with the message.
    const head = `${reason.name}: ${reason.message}`;
    const stack = reason.stack ?? '';
    return stack.startsWith(head) ? stack : stack ? `${head}\n${stack}` : head;
  }
  return errorText(reason);
}

export function writer(limit: RateLimit, write: (line: string) => void, now: () => number = Date.now) {
  return (line: string) => {
    if (!limit.admit(now())) return;
    if (limit.dropped > 0) {
      write(`[page] 已省略 ${limit.dropped} 条页面错误`);
      limit.dropped = 0;
    }
    write(line);
  };
}

let uninstall: (() => void) | null = null;

// Installs the handlers once; the returned function removes them.
export function installPageLog(): () => void {
  if (uninstall) return uninstall;
  const send = writer(new RateLimit(LIMIT, WINDOW_MS), (line) => {
    // A failed write must not raise another page error.
    if (hasProgram()) call('WriteFrontendLog', line).catch(() => {});
  });
  const onError = (e: ErrorEvent) => {
    const text = e.error !== undefined && e.error !== null ? reasonText(e.error) : e.message;
    const where = e.filename ? `${e.filename}:${e.lineno}:${e.colno}` : '';
    send(logLine('error', text || '未知错误', where));
  };
  const onRejection = (e: PromiseRejectionEvent) => send(logLine('unhandledrejection', reasonText(e.reason)));
  window.addEventListener('error', onError);
  window.addEventListener('unhandledrejection', onRejection);
  uninstall = () => {
    window.removeEventListener('error', onError);
    window.removeEventListener('unhandledrejection', onRejection);
    uninstall = null;
  };
  return uninstall;
}
