// Run inside a Debian root where the package is installed (see
// scripts/package-check.sh): the installed till shows its splash page, and
// with a device configuration the till screen of its own device agent, and
// its autostart entry names /usr/bin/larko; and its keeper starts the
// shell again after it was killed.
//   LARKO_BINARY=/usr/bin/larko node --test installed.mjs
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {readFile} from 'node:fs/promises';
import {join} from 'node:path';
import {
  Desktop, agentPids, freePort, keeperPids, shellPids, startTill, tillConfig, waitFor,
} from './harness.mjs';

test('the installed till shows its splash page', async () => {
  const desktop = await Desktop.create();
  try {
    // Settings that cannot be read keep the splash page up, with its message.
    await desktop.writeConfig('not a configuration');
    const driver = await desktop.startDriver();
    await driver.newSession();
    const [message] = await waitFor('the splash page message', () => driver.splashMessage(), 30000, 200);
    assert.match(message, /^This till's settings can't be read\./);
    assert.equal(await driver.url(), 'larko://app/index.html');
    await driver.deleteSession();
  } finally {
    await desktop.close();
  }
});

test('the installed till starts its device agent and autostarts through /usr/bin/larko', async () => {
  const desktop = await Desktop.create();
  try {
    const {driver} = await startTill(desktop, await freePort());
    const entry = await readFile(join(desktop.dir, 'config', 'autostart', 'larko-till.desktop'), 'utf8');
    assert.match(entry, /^Exec="\/usr\/bin\/larko"$/m);
    await driver.deleteSession();
  } finally {
    await desktop.close();
  }
});

test('the installed keeper starts the shell again after it was killed', async () => {
  const desktop = await Desktop.create();
  try {
    await desktop.writeConfig(tillConfig(await freePort()));
    const keeper = desktop.startShell();
    const alone = async (pids) => (await pids(desktop)).length === 1;
    await waitFor('a shell and its agent', async () => (await alone(shellPids)) && (await alone(agentPids)), 60000, 100);
    const [shell] = await shellPids(desktop);
    process.kill(shell, 'SIGKILL');
    await waitFor('a new shell and its agent', async () => {
      const shells = await shellPids(desktop);
      return shells.length === 1 && shells[0] !== shell && (await agentPids(desktop)).length === 1;
    }, 60000, 100);
    assert.deepEqual(await keeperPids(desktop), [keeper.pid]);
    const line = '[shell] the till app ended unexpectedly (killed by signal 9 (Killed)): starting it again';
    assert.ok(keeper.output.includes(line), keeper.output);
    assert.ok((await readFile(join(desktop.deviceDir('e2e-till1'), 'shell.log'), 'utf8')).includes(line));
  } finally {
    await desktop.close();
  }
});
