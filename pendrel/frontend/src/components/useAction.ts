// A button's action that calls the hub: one run at a time (a press while it runs does
// nothing, so a form is never sent twice), a busy flag for disabling the button, and the
// text of the last failure, kept until the next run starts.
//
//   const { busy, error, run } = useAction(props.onClose);
//   <button disabled={busy} onClick={() => void run(() => call('DeleteTopic', id))}>删除</button>
import { useRef, useState } from 'preact/hooks';
import { errorText } from '../api/bridge';

export interface Action {
  busy: boolean;
  error: string;
  setError: (text: string) => void;
  // Runs fn unless a run is under way; true when it succeeded (onDone has run then).
  run: (fn: () => Promise<unknown>) => Promise<boolean>;
}

// onDone runs after each successful run (a dialog's action closes the dialog).
export function useAction(onDone?: () => void): Action {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  // The state flag reaches the button only at the next render; a second press may come first.
  const running = useRef(false);
  const run = async (fn: () => Promise<unknown>) => {
    if (running.current) return false;
    running.current = true;
    setBusy(true);
    setError('');
    try {
      await fn();
      onDone?.();
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      running.current = false;
      setBusy(false);
    }
  };
  return { busy, error, setError, run };
}
