// Sends what is typed into the terminal to the hub one call at a time. The window runs
// each call of the page on a worker of its own, so two keystrokes in flight at once may
// reach the tool in either order; keys typed while a call is on its way wait and go,
// joined and in order, with the next one.
//
//   const keys = new InputSender((data) => call('SendInput', id, data), showError);
//   term.onData((data) => keys.push(data));

export class InputSender {
  private waiting = '';
  private sending = false;

  constructor(
    private readonly send: (data: string) => Promise<unknown>,
    private readonly onError: (e: unknown) => void,
  ) {}

  push(data: string): void {
    this.waiting += data;
    if (!this.sending) void this.drain();
  }

  // A failed call is reported; the keys typed after it are still sent.
  private async drain(): Promise<void> {
    this.sending = true;
    while (this.waiting !== '') {
      const data = this.waiting;
      this.waiting = '';
      try {
        await this.send(data);
      } catch (e) {
        this.onError(e);
      }
    }
    this.sending = false;
  }
}
