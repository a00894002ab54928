// Run inside a Debian root where the package is installed (see
// scripts/package-check.sh): the installed till shows its splash page, and
// with a device configuration the till screen of its own device agent, and
// its autostart entry names /usr/bin/larko.
//   LARKO_BINARY=/usr/bin/larko node --test installed.mjs
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {readFile} from 'node:fs/promises';
import {join} from 'node:path';
import {Desktop, freePort, startTill, waitFor} from './harness.mjs';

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
