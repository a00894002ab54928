// The device agent as a supervised child: missing runtime, a child that will
// not stop, and crash after crash.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {readFileSync, readdirSync, readlinkSync} from 'node:fs';
import {join} from 'node:path';
import {Desktop, agentPids, copyLayout, freePort, shellPids, sleep, tillConfig, waitFor, zombieChildren} from './harness.mjs';

const notStarted =
  "The till service hasn't started yet. It keeps trying in the background. If this stays, restart the till; if it still stays, contact support.";

test('without a Node.js runtime the start fails into agent.log and the shell keeps running', async () => {
  const desktop = await Desktop.create();
  try {
    const port = await freePort();
    await desktop.writeConfig(tillConfig(port));
    const binary = await copyLayout(desktop, {node: false});
    const shell = desktop.startShell({}, binary);
    const log = join(desktop.deviceDir('e2e-till1'), 'agent.log');
    await waitFor('start failure logged', () => {
      try {
        return readFileSync(log, 'utf8').includes('[shell] cannot start agent: No such file or directory\n');
      } catch {
        return false;
      }
    }, 10000);
    // Tried again with the back-off, never a crash.
    await waitFor('second attempt', () =>
      readFileSync(log, 'utf8').split('[shell] cannot start agent: ').length - 1 >= 2, 10000);
    assert.equal(shell.exitCode, null);
    assert.equal((await shellPids(desktop)).length, 1);
  } finally {
    await desktop.close();
  }
});

test('the not-started message shows after 20 s without an answer', async () => {
  const desktop = await Desktop.create();
  try {
    const port = await freePort();
    await desktop.writeConfig(tillConfig(port));
    const binary = await copyLayout(desktop, {node: false});
    // WebDriver starts the copied layout; its agent can never start.
    const driver = await desktop.startDriver();
    await driver.newSession(30000, binary);
    const read = () => driver.splashMessage();
    await sleep(15000);
    assert.equal(await read(), false, 'nothing shown before 20 s');
    const [text, details] = await waitFor('not-started message', read, 15000, 250);
    assert.equal(text, notStarted);
    assert.equal(details, `Agent log: ${join(desktop.deviceDir('e2e-till1'), 'agent.log')}`);
  } finally {
    await desktop.close();
  }
});

test('an agent that ignores the end of its input is killed 5 s after the shell stops it', async () => {
  const desktop = await Desktop.create();
  try {
    const port = await freePort();
    await desktop.writeConfig(tillConfig(port));
    // Keeps running whatever happens to its standard input.
    const binary = await copyLayout(desktop, {agent: `
      process.stdin.resume();
      process.stdin.on('end', () => console.log('input ended; staying'));
      setInterval(() => {}, 1000);
      console.log('stubborn agent up');
    `});
    const shell = desktop.startShell({}, binary);
    const [agent] = await waitFor('agent', async () => {
      const pids = await agentPids(desktop);
      return pids.length === 1 && pids;
    }, 15000);
    const window = await desktop.tillWindow('Larko Till · e2e-till1');
    const closed = Date.now();
    await desktop.closeWindow(window);
    await waitFor('input ended', () =>
      readFileSync(join(desktop.deviceDir('e2e-till1'), 'agent.log'), 'utf8').includes('input ended; staying'), 5000);
    // Not before the 5 s grace; the upper bound only leaves room for a busy
    // machine (or a sanitizer build) to shut down.
    await waitFor('agent killed', async () => !(await agentPids(desktop)).includes(agent), 20000, 50);
    const waited = Date.now() - closed;
    assert.ok(waited >= 4500 && waited < 20000, `killed after ${waited} ms`);
    const {code} = await shell.exited;
    assert.equal(code, 0);
  } finally {
    await desktop.close();
  }
});

test('crash after crash leaves the shell without leaked descriptors or zombies', async () => {
  const desktop = await Desktop.create();
  try {
    const port = await freePort();
    await desktop.writeConfig(tillConfig(port));
    desktop.startShell();
    await desktop.tillWindow('Larko Till · e2e-till1');
    const [shell] = await shellPids(desktop);
    const firstAgent = await waitFor('agent', async () => (await agentPids(desktop))[0], 15000);
    await sleep(1000);
    // The web engine's memory monitor opens /proc and /sys files of its own
    // after a while; everything else the shell holds is counted by kind.
    const descriptors = () => readdirSync(`/proc/${shell}/fd`)
      .map((fd) => {
        try {
          return readlinkSync(`/proc/${shell}/fd/${fd}`).replace(/\[\d+\]$/, '');
        } catch {
          return 'gone';
        }
      })
      // The engine's shared memory for painting comes and goes with each frame.
      .filter((target) => !target.startsWith('/proc/') && !target.startsWith('/sys/') &&
        !target.startsWith('/memfd:WebKitSharedMemory') && target !== 'gone')
      .sort();
    const before = descriptors();
    let agent = firstAgent;
    for (let cycle = 1; cycle <= 5; ++cycle) {
      process.kill(agent, 'SIGKILL');
      // Back-off 1, 2, 4, 8, 16 s.
      agent = await waitFor(`restart ${cycle}`, async () => {
        const pids = await agentPids(desktop);
        return pids.length === 1 && pids[0] !== agent && pids[0];
      }, 25000, 100);
    }
    await sleep(1000);
    assert.deepEqual(descriptors(), before, 'open descriptors of the shell');
    assert.deepEqual(await zombieChildren(shell), []);
  } finally {
    await desktop.close();
  }
});
