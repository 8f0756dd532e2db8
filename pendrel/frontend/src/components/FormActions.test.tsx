import { afterEach, beforeEach, expect, test } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { FormActions } from './FormActions';

let root: HTMLElement;
let seen: string[];

beforeEach(async () => {
  seen = [];
  root = document.createElement('div');
  document.body.appendChild(root);
  await act(() =>
    render(
      <form
        onSubmit={(e) => {
          e.preventDefault();
          seen.push('submit');
        }}
      >
        <FormActions
          error="名称已被使用"
          onCancel={() => seen.push('cancel')}
          actions={[
            { label: '生成', onClick: () => seen.push('generate') },
            { label: '保存', class: 'danger' },
            { label: '删除', disabled: true, onClick: () => seen.push('delete') },
          ]}
        />
      </form>,
      root,
    ),
  );
});

afterEach(async () => {
  await act(() => render(null, root));
  root.remove();
});

const buttons = () => [...root.querySelectorAll<HTMLButtonElement>('.actions button')];

test('the error stands above the row; cancel comes first; only the action without onClick submits', async () => {
  expect(root.querySelector('form > .error-text + .actions')).not.toBeNull();
  expect(buttons().map((b) => b.textContent)).toEqual(['取消', '生成', '保存', '删除']);
  for (const b of buttons()) await act(() => b.click());
  expect(seen).toEqual(['cancel', 'generate', 'submit']);
  expect(buttons()[2].className).toBe('danger');
});
