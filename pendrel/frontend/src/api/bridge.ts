// The page's one door to the program: hub operations by name with a list of JSON
// arguments, and named events. In the window this is window.pendrel (injected by the
// shell); in tests and in a plain browser a stand-in is installed with setBridge. Views
// call operations only through `call` (or `callStep`), which the method map types.
import type { Args, HubCall, Method, Result } from './methods';

export type Listener = (...values: unknown[]) => void;

export interface Bridge {
  call(method: string, args: unknown[]): Promise<unknown>;
  on(event: string, fn: Listener): () => void;
}

declare global {
  interface Window {
    pendrel?: Bridge;
  }
}

// Without the program there are no operations: every call fails with this text.
export const NO_PROGRAM = '请在 Pendrel 程序中打开此页面：浏览器中没有程序接口。';

const offline: Bridge = {
  call: () => Promise.reject(NO_PROGRAM),
  on: () => () => {},
};

let current: Bridge | null = null;

function bridge(): Bridge {
  if (current) return current;
  return typeof window !== 'undefined' && window.pendrel ? window.pendrel : offline;
}

export function hasProgram(): boolean {
  return current !== null || (typeof window !== 'undefined' && !!window.pendrel);
}

// Tests install a fake; null goes back to window.pendrel.
export function setBridge(b: Bridge | null): void {
  current = b;
}

// A hub operation. Rejections carry the hub's error text as a string.
export function call<M extends Method>(method: M, ...args: Args<M>): Promise<Result<M>> {
  return bridge().call(method, args) as Promise<Result<M>>;
}

// A planned call (see HubCall).
export function callStep(step: HubCall): Promise<unknown> {
  return bridge().call(step.method, step.args);
}

// Subscribes to one event; the returned function unsubscribes.
export function on(event: string, fn: Listener): () => void {
  return bridge().on(event, fn);
}

// The text of a rejection or exception, for showing to the user.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'message' in e) return String((e as Error).message);
  return String(e);
}
