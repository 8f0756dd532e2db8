// The bridge page's live status: read with GetAgentBridgeStatus, replaced by every
// "agentbridge:status" event; an answer sent before the latest event is older than it.
import { signal } from '@preact/signals';
import { call, errorText, on } from '../../api/bridge';
import { ACTION_METHODS, parseStatus, type AgentBridgeStatus, type BridgeAction } from './bridgeStatus';

export class BridgeStore {
  readonly status = signal<AgentBridgeStatus | null>(null);
  readonly busy = signal(false);
  readonly error = signal('');
  private events = 0;
  private off: () => void;

  constructor() {
    this.off = on('agentbridge:status', (v) => {
      this.events++;
      const s = parseStatus(v);
      if (s) this.status.value = s;
    });
    void this.refresh();
  }

  dispose(): void {
    this.off();
  }

  async refresh(): Promise<void> {
    const seen = this.events;
    try {
      const s = parseStatus(await call('GetAgentBridgeStatus'));
      if (s && seen === this.events) this.status.value = s;
    } catch (e) {
      this.error.value = errorText(e);
    }
  }

  async act(action: BridgeAction): Promise<void> {
    this.busy.value = true;
    this.error.value = '';
    try {
      await call(ACTION_METHODS[action]);
    } catch (e) {
      this.error.value = errorText(e);
    } finally {
      this.busy.value = false;
    }
    // Also after a failure: the listener may have stopped on the way.
    await this.refresh();
  }
}
