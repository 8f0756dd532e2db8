// A value read from the program when a page opens, with the error text of a failed read.
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../../api/bridge';

export function useLoad<T>(load: () => Promise<T>): {
  value: T | undefined;
  error: string;
  set: (v: T) => void;
  reload: () => void;
} {
  const [value, set] = useState<T | undefined>(undefined);
  const [error, setError] = useState('');
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    load().then(
      (v) => live && (set(() => v), setError('')),
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [round]);
  return { value, error, set: (v: T) => set(() => v), reload: () => setRound((r) => r + 1) };
}
