// A till screen whose page process crashes or freezes comes back by itself.
// A page crash also ends the WebDriver session, so the till screen itself
// tells that it is back: each time it loads it opens the customer display,
// a guarded command that only a trusted till screen may call.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {writeFile} from 'node:fs/promises';
import {dirname, join} from 'node:path';
import {Desktop, copyLayout, freePort, readFile, shellPids, tillConfig, waitFor, webProcessPids} from './harness.mjs';

const shellLog = (desktop) => desktop.children.find((c) => c.spawnargs[0] === 'WebKitWebDriver').output;
// The page process's own socket for the watchdog, without which it asks by script.
const heartbeats = (desktop) =>
  shellLog(desktop).split('\n').filter((line) =>
    line.includes('[shell] the page process of window main answers the watchdog on its heartbeat socket')).length;

/// Starts a shell whose till screen opens the customer display each time it
/// loads, then closes that window through WebDriver.
async function startReportingTill(desktop, port) {
  const binary = await copyLayout(desktop);
  const pos = join(dirname(binary), 'resources', 'pos');
  await writeFile(join(pos, 'e2e-loaded.js'), `addEventListener('load', () => {
    if (window.larkoShell) window.larkoShell.invoke('customer_display', {on: true, url: location.origin + '/customer-display'});
  });`);
  const index = join(pos, 'index.html');
  await writeFile(index, (await readFile(index, 'utf8')).replace('</head>', '<script src="/e2e-loaded.js"></script></head>'));
  await desktop.writeConfig(tillConfig(port));
  const driver = await desktop.startDriver();
  await driver.newSession(30000, binary);
  const till = `http://127.0.0.1:${port}/?agent=${port}`;
  await waitFor('the till screen', async () => (await driver.url()) === till, 30000, 200);
  await desktop.tillWindow('Customer display');
  assert.deepEqual(await driver.invoke('customer_display', {on: false}), ['ok', {screen: 'closed'}]);
  await waitFor('customer display closed', async () => (await desktop.windows('Customer display', {visible: false})).length === 0);
  return driver;
}

for (const [signal, reason, goal] of [['SIGKILL', 'it crashed', 5000], ['SIGSTOP', 'it stopped responding', 15000]]) {
  test(`a till screen whose page process gets ${signal} is loaded again and trusted`, async () => {
    const desktop = await Desktop.create();
    try {
      const port = await freePort();
      await startReportingTill(desktop, port);
      const [shell] = await shellPids(desktop);

      // Only the till window is open, so its page process is among these.
      const before = await waitFor('settled page processes', async () => {
        const pids = await webProcessPids(shell, {settled: true});
        return pids.length > 0 && pids;
      });
      // The silence is heard on the page process's heartbeat socket.
      await waitFor('the till screen\'s heartbeat socket', async () => heartbeats(desktop) >= 1, 10000, 100);
      const connected = heartbeats(desktop);
      const since = Date.now();
      for (const pid of before) process.kill(pid, signal);
      if (signal === 'SIGSTOP') {
        // The shell ends the till window's silent process; any other one
        // (kept for a later page) goes on.
        await waitFor('the silent page process ended', async () => {
          const now = await webProcessPids(shell);
          return before.some((pid) => !now.includes(pid));
        }, goal * 2);
        for (const pid of await webProcessPids(shell)) process.kill(pid, 'SIGCONT');
      }
      // The goal holds on a quiet machine; the deadline leaves room for a busy one.
      await waitFor('the till screen back and trusted', async () =>
        (await desktop.windows('Customer display')).length > 0, goal * 3, 100);
      console.log(`${signal}: the till screen was back and trusted after ${Date.now() - since} ms (goal ${goal} ms)`);
      assert.match(shellLog(desktop), new RegExp(`\\[shell\\] the till screen's page process ended \\(${reason}\\): loading it again`));
      assert.deepEqual(await shellPids(desktop), [shell]);
      await waitFor('the new page process\'s heartbeat socket', async () => heartbeats(desktop) > connected, 10000, 100);
    } finally {
      await desktop.close();
    }
  });
}

