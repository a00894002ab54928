// The till screen served by the device agent, and who may call what.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {createServer} from 'node:http';
import {readFileSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {Desktop, agentPids, canListen, freePort, shellPids, startTill, tillConfig, waitFor} from './harness.mjs';

const untrusted = "This screen did not come from this till's own service. Restart the till app.";
const notAllowed = (command) => `command ${command} is not allowed on this page`;

test('the till screen is shown once the agent is proven, and only it may call guarded commands', async () => {
  const desktop = await Desktop.create();
  try {
    const port = await freePort();
    const {driver} = await startTill(desktop, port);
    const [agent] = await agentPids(desktop);

    // The proven till screen runs guarded commands, but not the setup ones.
    const display = `http://127.0.0.1:${port}/customer-display`;
    assert.deepEqual(await driver.invoke('customer_display', {on: true, url: display}), ['ok', {screen: 'window'}]);
    await desktop.tillWindow('Customer display');
    assert.deepEqual(await driver.invoke('customer_display', {on: true}), ['ok', {screen: 'window'}]);
    assert.deepEqual(await driver.invoke('customer_display', {on: false}), ['ok', {screen: 'closed'}]);
    await waitFor('customer window gone', async () => (await desktop.windows('Customer display', {visible: false})).length === 0);
    assert.deepEqual(await driver.invoke('customer_display', {on: 'yes'}), ['err', '"on" must be true or false']);
    // A page learns nothing of commands it may not call, not even that they exist.
    assert.deepEqual(await driver.invoke('no_such_command'), ['err', notAllowed('no_such_command')]);
    assert.deepEqual(await driver.invoke('setup_context'), ['err', notAllowed('setup_context')]);

    // A frame inside the till screen, same origin or not, has no bridge.
    for (const src of [`http://127.0.0.1:${port}/customer-display`, `http://localhost:${port}/`]) {
      await driver.execute(`const f = document.createElement('iframe'); f.id = 'probe';
        f.src = arguments[0]; document.body.appendChild(f);`, [src]);
      const frame = await driver.execute(`return document.getElementById('probe')`);
      await waitFor('frame loaded', async () => {
        await driver.cmd('POST', '/frame', {id: frame});
        const ready = await driver.execute('return document.readyState === "complete" && location.href');
        await driver.cmd('POST', '/frame', {id: null});
        return ready;
      });
      await driver.cmd('POST', '/frame', {id: frame});
      assert.deepEqual(await driver.execute('return [typeof window.larkoShell, typeof window.webkit]'),
        ['undefined', 'undefined'], src);
      await driver.cmd('POST', '/frame', {id: null});
      await driver.execute(`document.getElementById('probe').remove()`);
    }

    // The same service reached through the name localhost is not trusted.
    await driver.goto(`http://localhost:${port}/?agent=${port}`);
    assert.deepEqual(await driver.invoke('restart_app'), ['err', notAllowed('restart_app')]);

    // Nothing ran: the agent that was there is still there.
    assert.deepEqual(await agentPids(desktop), [agent]);
    assert.equal((await shellPids(desktop)).length, 1);
  } finally {
    await desktop.close();
  }
});

test('after the agent restarts, the till screen is loaded again and trusted only then', async () => {
  const desktop = await Desktop.create();
  try {
    const port = await freePort();
    const {driver, till} = await startTill(desktop, port);
    const [agent] = await agentPids(desktop);
    await driver.execute('window.__before_restart = true');
    // The agent dies and cannot come back for a while: its runtime file
    // reads as nothing, so each new agent ends at once.
    const runtime = join(desktop.deviceDir('e2e-till1'), 'agent.runtime.json');
    const settings = readFileSync(runtime);
    writeFileSync(runtime, '{');
    process.kill(agent, 'SIGKILL');

    // Meanwhile the old page stays and its guarded commands are refused;
    // nothing else can answer on the till's address.
    await waitFor('agent gone', async () => !(await agentPids(desktop)).includes(agent));
    assert.equal(await driver.execute('return window.__before_restart'), true);
    assert.deepEqual(await driver.invoke('restart_app'), ['err', untrusted]);
    assert.equal(await canListen(port), false, 'the shell holds the port');
    writeFileSync(runtime, settings);

    const [fresh] = await waitFor('agent restarted', async () => {
      const pids = await agentPids(desktop);
      return pids.length === 1 && pids[0] !== agent && pids;
    }, 40000);
    assert.ok(fresh);
    await waitFor('till screen reloaded', async () =>
      (await driver.execute('return !window.__before_restart && document.readyState === "complete"')), 15000);
    assert.equal(await driver.url(), till);
    assert.deepEqual(await driver.invoke('customer_display', {on: false}), ['ok', {screen: 'closed'}]);
    const log = desktop.children.find((c) => c.spawnargs[0] === 'WebKitWebDriver').output;
    assert.equal(log.split('[shell] the till service restarted: loading the till screen from it again').length - 1, 1);
  } finally {
    await desktop.close();
  }
});

test('a program that holds the port before the shell starts gets no rights, and the till takes the port once it is free', async () => {
  const desktop = await Desktop.create();
  let impostor;
  try {
    const port = await freePort();
    impostor = createServer((req, res) => {
      res.writeHead(200, {'content-type': 'text/html', 'x-larko-shell-proof': '0'.repeat(64), connection: 'close'});
      res.end('<!doctype html><title>not the till</title><p>hello');
    });
    await new Promise((resolve) => impostor.listen(port, '127.0.0.1', resolve));
    await desktop.writeConfig(tillConfig(port));
    const driver = await desktop.startDriver();
    await driver.newSession();

    const shown = await waitFor('port-taken message', () => driver.splashMessage(), 20000);
    assert.equal(shown[0], "Another program is answering on the till service's port, so the till waits for its own service. If this stays, restart the till; if it still stays, contact support.");
    assert.match(shown[1], new RegExp(`^Port ${port} answered /health without this app's proof\\. Agent log: .*agent\\.log$`));
    // That program's own page cannot act as the till.
    await driver.goto(`http://127.0.0.1:${port}/?agent=${port}`);
    assert.deepEqual(await driver.invoke('restart_app'), ['err', untrusted]);

    // Once it has gone, the shell takes the port at the next start of its
    // agent and keeps it.
    await new Promise((resolve) => {
      impostor.close(resolve);
      impostor.closeAllConnections();
    });
    impostor = undefined;
    const till = `http://127.0.0.1:${port}/?agent=${port}`;
    await waitFor('the till screen', async () =>
      (await driver.url()) === till && (await driver.invoke('customer_display', {on: false}))[0] === 'ok', 60000, 500);
    assert.equal(await canListen(port), false, 'the shell holds the port');
    assert.equal((await shellPids(desktop)).length, 1);
  } finally {
    impostor?.close();
    await desktop.close();
  }
});

test('closing the till window closes the customer display and stops the agent', async () => {
  const desktop = await Desktop.create();
  try {
    const port = await freePort();
    const {driver} = await startTill(desktop, port);
    const display = `http://127.0.0.1:${port}/customer-display`;
    assert.deepEqual(await driver.invoke('customer_display', {on: true, url: display}), ['ok', {screen: 'window'}]);
    await desktop.tillWindow('Customer display');
    const [shell] = await shellPids(desktop);
    const main = await desktop.tillWindow('Larko Till');
    await desktop.closeWindow(main);
    await waitFor('shell ended', async () => (await shellPids(desktop)).length === 0, 10000);
    assert.equal((await desktop.windows('Customer display', {visible: false})).length, 0);
    assert.deepEqual(await agentPids(desktop), []);
    assert.ok(shell);
  } finally {
    await desktop.close();
  }
});
