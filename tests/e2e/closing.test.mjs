// Closing the till window while work runs beside it: the shell ends cleanly
// and promptly, with its agent, whatever was under way.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {Desktop, agentPids, freePort, shellPids, startTill, waitFor, waitForShellEnd} from './harness.mjs';

const shellLog = (desktop) => desktop.children.find((c) => c.spawnargs[0] === 'WebKitWebDriver').output;

const cases = [
  ['reset_device', (driver) => driver.execute(`window.larkoShell.invoke('reset_device', {}); return true`)],
  ['restart_app', (driver) => driver.execute(`window.larkoShell.invoke('restart_app', {}); return true`)],
  ['fingerprint_allow', (driver) => driver.execute(`window.larkoShell.invoke('fingerprint_allow', {}); return true`)],
  ['update_now', (driver) => driver.execute(`window.larkoShell.invoke('update_now', {}); return true`)],
  ['an agent restart', async (driver, desktop) => {
    for (const pid of await agentPids(desktop)) process.kill(pid, 'SIGKILL');
  }],
];

for (const [what, start] of cases) {
  test(`closing the till window during ${what} ends the shell and its agent`, async () => {
    const desktop = await Desktop.create();
    try {
      const port = await freePort();
      const {driver} = await startTill(desktop, port);
      const [shell] = await shellPids(desktop);
      const main = await desktop.tillWindow('Larko Till');
      await start(driver, desktop);
      // As its close button does: the window manager asks the window to close.
      await desktop.closeWindow(main);
      await waitForShellEnd(desktop, shell);
      // A relaunch that won the race starts one new shell; it closes like any.
      for (const fresh of await shellPids(desktop)) process.kill(fresh, 'SIGTERM');
      await waitFor('no shell left', async () => (await shellPids(desktop)).length === 0, 15000);
      await waitFor('no agent left', async () => (await agentPids(desktop)).length === 0, 15000);
      const log = shellLog(desktop);
      assert.doesNotMatch(log, /AddressSanitizer|ThreadSanitizer|runtime error|failed:|CRITICAL|ERROR \*\*/);
    } finally {
      await desktop.close();
    }
  });
}
