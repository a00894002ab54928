// Relaunching, setting a device up and resetting it, in the real shell.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {existsSync, readdirSync, readFileSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {Desktop, agentPids, freePort, shellPids, startTill, waitFor} from './harness.mjs';

test('restart_app from the till screen ends this shell and starts exactly one new one', async () => {
  const desktop = await Desktop.create();
  try {
    const port = await freePort();
    const {driver} = await startTill(desktop, port);
    const [old] = await shellPids(desktop);
    const [oldAgent] = await agentPids(desktop);
    assert.deepEqual(await driver.invoke('restart_app'), ['ok', null]);
    await waitFor('old shell gone', async () => !(await shellPids(desktop)).includes(old), 15000);
    assert.ok(!(await agentPids(desktop)).includes(oldAgent), 'the old agent was stopped');
    const [fresh] = await waitFor('new shell', async () => {
      const pids = await shellPids(desktop);
      return pids.length === 1 && pids;
    }, 15000);
    assert.notEqual(fresh, old);
    await desktop.tillWindow('Larko Till · e2e-till1');
    await waitFor('new agent', async () => (await agentPids(desktop)).length === 1, 15000);
    assert.equal((await shellPids(desktop)).length, 1, 'no second instance survives');
  } finally {
    await desktop.close();
  }
});

test('a new device is set up offline, relaunches into the till screen, is reset and set up again', async () => {
  const desktop = await Desktop.create();
  try {
    const driver = await desktop.startDriver();
    await driver.newSession();
    await waitFor('setup page', async () => (await driver.url()) === 'larko://app/setup.html');
    const context = await driver.invoke('setup_context');
    assert.equal(context[0], 'ok');
    assert.equal(context[1].config_path, desktop.configPath);

    // The offline way, through the page's own buttons.
    const click = (on, text) => on.execute(`
      const wanted = arguments[0];
      const button = [...document.querySelectorAll('button')].find((b) =>
        b.offsetParent !== null && b.textContent.replace(/\\s+/g, ' ').includes(wanted));
      if (!button) return false;
      button.click();
      return true;`, [text]);
    await waitFor('welcome', () => click(driver, 'No internet? Set up offline'));
    const [old] = await shellPids(desktop);
    await waitFor('device type', () => click(driver, 'Finish setup'));

    // The configuration is written and the shell comes back as the till.
    await waitFor('configuration written', () => existsSync(desktop.configPath), 10000);
    const config = JSON.parse(readFileSync(desktop.configPath, 'utf8'));
    assert.equal(config.role, 'till');
    assert.equal(config.port, 7101);
    assert.match(config.device, /^local-[0-9a-z]{4}[0-9a-z]{4}-till1$/);
    await waitFor('old shell gone', async () => !(await shellPids(desktop)).includes(old), 15000);
    await desktop.tillWindow(`Larko Till · ${config.device}`);
    const log = join(desktop.deviceDir(config.device), 'agent.log');
    await waitFor('agent serving', () => existsSync(log) && readFileSync(log, 'utf8').includes('7101'), 20000);
    const relaunched = await shellPids(desktop);
    assert.equal(relaunched.length, 1);

    // Reset from the till screen: a shell driven by WebDriver is needed, so
    // end the relaunched one and open a session on the configured device.
    for (const pid of relaunched) process.kill(pid, 'SIGTERM');
    await waitFor('relaunched shell gone', async () => (await shellPids(desktop)).length === 0, 10000);
    // A fresh WebDriver for the new shell: the old one's browser is gone.
    const resetter = await desktop.startDriver();
    await resetter.newSession();
    await waitFor('till screen', async () => (await resetter.url()).startsWith('http://127.0.0.1:7101/'), 30000, 200);
    assert.deepEqual(await resetter.invoke('reset_device'), ['ok', null]);

    await desktop.tillWindow('Larko Till · Set up');
    const dir = dirname(desktop.configPath);
    const names = readdirSync(dir);
    assert.ok(!names.includes('config.json'));
    assert.ok(names.some((n) => /^config\.reset-\d+\.json$/.test(n)), names.join(' '));
    assert.ok(names.some((n) => n.startsWith(`${config.device}.reset-`)), names.join(' '));
    assert.ok(!names.includes(config.device));

    // Set up again on the page the reset came back to.
    for (const pid of await shellPids(desktop)) process.kill(pid, 'SIGTERM');
    await waitFor('reset shell gone', async () => (await shellPids(desktop)).length === 0, 10000);
    const driverAgain = await desktop.startDriver();
    await driverAgain.newSession();
    await waitFor('setup page again', async () => (await driverAgain.url()) === 'larko://app/setup.html');
    await waitFor('welcome again', () => click(driverAgain, 'No internet? Set up offline'));
    await waitFor('device type again', () => click(driverAgain, 'Finish setup'));
    await waitFor('configuration written again', () => existsSync(desktop.configPath), 10000);
    const again = JSON.parse(readFileSync(desktop.configPath, 'utf8'));
    assert.notEqual(again.device, config.device, 'a fresh store and device name');
    await desktop.tillWindow(`Larko Till · ${again.device}`);
  } finally {
    await desktop.close();
  }
});
