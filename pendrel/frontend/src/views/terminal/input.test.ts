import { expect, test } from 'vitest';
import { InputSender } from './input';

// A hub whose answers the test releases one by one.
function slowHub() {
  const sent: string[] = [];
  const answers: ((fail?: string) => void)[] = [];
  const send = (data: string) =>
    new Promise<void>((resolve, reject) => {
      sent.push(data);
      answers.push((fail) => (fail ? reject(new Error(fail)) : resolve()));
    });
  const answer = async (fail?: string) => {
    answers.shift()!(fail);
    for (let i = 0; i < 3; i++) await Promise.resolve();
  };
  return { sent, send, answer };
}

test('keys typed while a call is on its way go after it, joined, in the order typed', async () => {
  const hub = slowHub();
  const keys = new InputSender(hub.send, () => {});
  keys.push('e');
  expect(hub.sent).toEqual(['e']);
  keys.push('ch');
  keys.push('o');
  expect(hub.sent).toEqual(['e']);
  await hub.answer();
  expect(hub.sent).toEqual(['e', 'cho']);
  await hub.answer();
  keys.push('\r');
  expect(hub.sent).toEqual(['e', 'cho', '\r']);
});

test('a failed call is reported and the keys after it are still sent', async () => {
  const hub = slowHub();
  const errors: string[] = [];
  const keys = new InputSender(hub.send, (e) => errors.push((e as Error).message));
  keys.push('a');
  keys.push('b');
  await hub.answer('会话已关闭');
  expect(errors).toEqual(['会话已关闭']);
  expect(hub.sent).toEqual(['a', 'b']);
});
