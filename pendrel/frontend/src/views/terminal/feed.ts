// Joins a terminal's recorded history with its live output when the view opens. The view
// subscribes to the live events before it asks for the history, so no chunk is lost in
// between; chunks that arrive before the history are held and written after it.
//
// Some of those held chunks may already be in the history. The program emits a chunk
// before it records it, and delivers events and call answers in one queue, so a chunk
// recorded before the history was read has always been delivered before the answer:
// the recorded ones are a leading run of the held chunks, and they end the history.
// Every chunk that arrives after the answer is new.

export type Sink = (data: string) => void;

// The held chunks that the history does not already end with. The longest leading run
// that ends the history is taken as recorded.
export function unseenChunks(history: string, held: readonly string[]): string[] {
  let recorded = 0;
  let prefix = '';
  for (let k = 1; k <= held.length; k++) {
    prefix += held[k - 1];
    if (prefix.length > history.length) break;
    if (history.endsWith(prefix)) recorded = k;
  }
  return held.slice(recorded);
}

export class TerminalFeed {
  private held: string[] | null = [];

  constructor(private readonly sink: Sink) {}

  // A live chunk of the session's output.
  live(chunk: string): void {
    if (this.held) this.held.push(chunk);
    else this.sink(chunk);
  }

  // The recorded history ("" when there is none or it could not be read). Only the
  // first call counts.
  history(text: string): void {
    if (!this.held) return;
    const rest = unseenChunks(text, this.held);
    this.held = null;
    if (text) this.sink(text);
    for (const chunk of rest) this.sink(chunk);
  }
}
