import { describe, expect, test } from 'vitest';
import type { ExternalTool, FileExecutor } from '../../api/types';
import { chatPath, extOf, fileActions, folderOf } from './launch';

const tool = (id: string): ExternalTool => ({ id, name: id.toUpperCase(), command: id, args: null });
const py: FileExecutor = { id: 'python', name: '运行 Python 脚本', extensions: ['.py'], command: 'x', args: null, previewCmd: '' };

describe('paths', () => {
  test.each([
    ['/w/a/b.txt', '/w/a', 'b.txt', '.txt'],
    ['/w/a/', '/w', 'a', ''],
    ['/top', '/', 'top', ''],
    ['ssh://u@h:22/srv/x.PY', 'ssh://u@h:22/srv', 'x.PY', '.py'],
    ['ssh://u@h:22/x.py', 'ssh://u@h:22/', 'x.py', '.py'],
    ['/w/.bashrc', '/w', '.bashrc', ''],
  ])('%s', (path, folder, _name, ext) => {
    expect(folderOf(path)).toBe(folder);
    expect(extOf(path)).toBe(ext);
  });
});

describe('fileActions', () => {
  const keys = (path: string, isDir: boolean) =>
    fileActions(path, isDir, [tool('code')], [tool('x-terminal-emulator')], isDir ? [] : [py]).map((a) => a && `${a.key} ${a.step.method} ${JSON.stringify(a.step.args)}`);

  test('a local file: every opener with the path, terminals in its folder', () => {
    expect(keys('/w/d $(x)/a.py', false)).toEqual([
      'open OpenWithDefault ["/w/d $(x)/a.py"]',
      'notepad OpenWithNotepad ["/w/d $(x)/a.py"]',
      'tool:code OpenWithExternalTool ["code","/w/d $(x)/a.py"]',
      'exec:python ExecuteFile ["/w/d $(x)/a.py","python"]',
      null,
      'terminal OpenTerminalDetected ["/w/d $(x)"]',
      'term:x-terminal-emulator OpenTerminalAt ["/w/d $(x)","x-terminal-emulator"]',
      'explorer OpenInExplorer ["/w/d $(x)/a.py"]',
      'properties OpenWindowsProperties ["/w/d $(x)/a.py"]',
      'shell-menu ShowShellContextMenu ["/w/d $(x)/a.py"]',
    ]);
  });

  test('a folder has no text editor or executors; terminals open in it', () => {
    expect(keys('/w/src', true)).toEqual([
      'open OpenWithDefault ["/w/src"]',
      'tool:code OpenWithExternalTool ["code","/w/src"]',
      null,
      'terminal OpenTerminalDetected ["/w/src"]',
      'term:x-terminal-emulator OpenTerminalAt ["/w/src","x-terminal-emulator"]',
      'explorer OpenInExplorer ["/w/src"]',
      'properties OpenWindowsProperties ["/w/src"]',
      'shell-menu ShowShellContextMenu ["/w/src"]',
    ]);
  });

  test('a remote file offers what goes through its local copy only', () => {
    expect(keys('ssh://u@h:22/srv/a.py', false).filter((k) => k !== null).map((k) => k!.split(' ')[0])).toEqual([
      'open', 'notepad', 'tool:code', 'exec:python', 'explorer',
    ]);
  });
});

describe('chatPath', () => {
  test.each([
    ['src/app.py', '/w', '/w/src/app.py'],
    ['./run.sh:12', '/w', '/w/run.sh:12'],
    ['README.md', '/w/', '/w/README.md'],
    ['/etc/hosts', '/w', '/etc/hosts'],
    ['src/', '/w', '/w/src/'],
    ['lib/x.ts', 'ssh://u@h:22/srv', 'ssh://u@h:22/srv/lib/x.ts'],
    ['/etc/hosts', 'ssh://u@h:22/srv', null],
    ['npm run dev', '/w', null],
    ['useState', '/w', null],
    ['https://example.com/a.js', '/w', null],
    ['~/x.txt', '/w', null],
    ['...', '/w', null],
    ['a.py', '', null],
    ['$(rm -rf x).py', '/w', null],
  ])('%s in %s', (text, dir, want) => {
    expect(chatPath(text, dir)).toBe(want);
  });
});
