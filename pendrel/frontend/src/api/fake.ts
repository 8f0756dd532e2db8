// A scriptable stand-in for the program, for unit tests: answers calls from a table of
// handlers, records them, and delivers events to the page's listeners.
import type { Bridge, Listener } from './bridge';

export type Handler = (...args: any[]) => unknown;

export class FakeBridge implements Bridge {
  calls: { method: string; args: unknown[] }[] = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<Listener>>();

  handle(method: string, fn: Handler): this {
    this.handlers.set(method, fn);
    return this;
  }

  call(method: string, args: unknown[]): Promise<unknown> {
    this.calls.push({ method, args });
    const fn = this.handlers.get(method);
    if (!fn) return Promise.reject(`unknown method ${method}`);
    try {
      return Promise.resolve(fn(...args));
    } catch (e) {
      return Promise.reject(e instanceof Error ? e.message : e);
    }
  }

  on(event: string, fn: Listener): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(fn);
    return () => set!.delete(fn);
  }

  emit(event: string, ...values: unknown[]): void {
    for (const fn of [...(this.listeners.get(event) ?? [])]) fn(...values);
    for (const fn of [...(this.listeners.get('*') ?? [])]) fn(event, ...values);
  }

  callsOf(method: string): unknown[][] {
    return this.calls.filter((c) => c.method === method).map((c) => c.args);
  }
}
