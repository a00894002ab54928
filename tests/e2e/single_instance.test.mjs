// One shell per desktop session: a second start hands over and ends.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {execFile} from 'node:child_process';
import {promisify} from 'node:util';
import {Desktop, waitFor} from './harness.mjs';

const run = promisify(execFile);

test('a second start ends at once and brings the first window forward', async () => {
  const desktop = await Desktop.create();
  try {
    const first = desktop.startShell();
    const windowId = await desktop.tillWindow();
    const x = {env: desktop.toolEnv()};
    await run('xdotool', ['windowminimize', '--sync', windowId], x);
    assert.equal((await desktop.windowState(windowId)).hidden, true);

    const second = desktop.startShell();
    const ended = await Promise.race([second.exited, new Promise((r) => setTimeout(() => r('running'), 10000))]);
    assert.deepEqual(ended, {code: 0, signal: null});

    await waitFor('un-minimised', async () => !(await desktop.windowState(windowId)).hidden);
    const active = await waitFor('focused', async () => (await run('xdotool', ['getactivewindow'], x)).stdout.trim());
    assert.equal(active, windowId);
    assert.equal((await desktop.windows('Larko Till', {visible: false})).length, 1);
    assert.equal(first.exitCode, null, 'the first shell keeps running');
  } finally {
    await desktop.close();
  }
});

test('without a session bus the till still starts on its own', async () => {
  const desktop = await Desktop.create({bus: false});
  try {
    const shell = desktop.startShell();
    await desktop.tillWindow();
    assert.equal(shell.exitCode, null);
  } finally {
    await desktop.close();
  }
});
