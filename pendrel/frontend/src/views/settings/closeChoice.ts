// What each answer of the close dialog asks of the program, in order. Minimising means
// the window goes to the task bar: a hidden window could only come back through the
// notification-area icon, which a Linux desktop may not show.
import type { HubCall } from '../../api/methods';

export type CloseChoice = 'minimize' | 'exit' | 'cancel';

export function closeCalls(choice: CloseChoice, remember: boolean): HubCall[] {
  const remembered = (action: string): HubCall[] => (remember ? [{ method: 'SetCloseAction', args: [action] }] : []);
  switch (choice) {
    case 'minimize':
      return [...remembered('minimize'), { method: 'MinimizeWindow', args: [] }];
    case 'exit':
      return [...remembered('exit'), { method: 'QuitApp', args: [] }];
    case 'cancel':
      return [];
  }
}

// The close action setting as the general page offers it: anything else means ask.
export const CLOSE_ACTIONS: { value: string; label: string }[] = [
  { value: 'ask', label: '每次询问' },
  { value: 'minimize', label: '最小化窗口' },
  { value: 'exit', label: '退出程序' },
];

export function closeActionValue(stored: string): string {
  return stored === 'exit' || stored === 'minimize' ? stored : 'ask';
}
