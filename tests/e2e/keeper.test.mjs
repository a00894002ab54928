// The keeper: the shell comes back by itself after it crashed, and only then.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {createServer} from 'node:http';
import {readFileSync} from 'node:fs';
import {readFile, writeFile} from 'node:fs/promises';
import {dirname, join} from 'node:path';
import {
  Desktop, agentPids, copyLayout, freePort, keeperPids, shellPids, tillConfig, waitFor,
} from './harness.mjs';

/// A server of the test's own that a trusted till screen opens as its
/// customer display: each request for it is a till screen that the shell
/// trusted (customer_display is a guarded command).
async function trustWitness() {
  const seen = [];
  const server = createServer((req, res) => {
    if (req.url.startsWith('/customer-display')) seen.push(Date.now());
    res.writeHead(200, {'content-type': 'text/html'}).end('<!doctype html><title>Customer display</title>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {server, seen, url: `http://127.0.0.1:${server.address().port}/customer-display`};
}

test('a shell that is killed or aborts comes back trusted, one of each, and a closed window stays closed', async () => {
  const desktop = await Desktop.create();
  const witness = await trustWitness();
  try {
    // A till screen that asks for the customer display as it loads, which
    // only the proven till screen may.
    const binary = await copyLayout(desktop);
    const pos = join(dirname(binary), 'resources', 'pos');
    await writeFile(join(pos, 'e2e-trusted.js'), `addEventListener('load', () => {
      window.larkoShell.invoke('customer_display', {on: true, url: ${JSON.stringify(witness.url)}});
    });`);
    const index = join(pos, 'index.html');
    await writeFile(index, (await readFile(index, 'utf8')).replace('</head>', '<script src="/e2e-trusted.js"></script></head>'));
    const port = await freePort();
    await desktop.writeConfig(tillConfig(port));
    const keeper = desktop.startShell({}, binary);
    await waitFor('the till screen trusted', () => witness.seen.length === 1, 60000, 100);
    assert.deepEqual(await keeperPids(desktop), [keeper.pid]);

    // SIGKILL as the kernel's memory killer sends it, SIGABRT as an abort
    // raises it. (A SIGSEGV sent from outside is no crash: once a page has
    // called the shell, the engine's own fault handlers take it and carry
    // on; a real fault still ends the shell.)
    for (const signal of ['SIGKILL', 'SIGABRT']) {
      const [shell] = await shellPids(desktop);
      const before = witness.seen.length;
      const killed = Date.now();
      process.kill(shell, signal);
      await waitFor(`the till screen trusted again after ${signal}`,
        () => witness.seen.length > before, 30000, 50);
      const back = witness.seen.at(-1) - killed;
      console.log(`# after ${signal}: the till screen was trusted again in ${back} ms`);
      // One of each: the keeper, a new shell, its agent and its till window.
      const shells = await shellPids(desktop);
      assert.equal(shells.length, 1);
      assert.notEqual(shells[0], shell);
      assert.deepEqual(await keeperPids(desktop), [keeper.pid]);
      await waitFor('one agent', async () => (await agentPids(desktop)).length === 1, 15000);
      assert.equal((await desktop.windows('Larko Till')).length, 1);
    }
    // On standard error, and in the shell's own log in the device folder.
    const shellLog = readFileSync(join(desktop.deviceDir('e2e-till1'), 'shell.log'), 'utf8');
    for (const log of [keeper.output, shellLog])
      for (const reason of ['killed by signal 9 (Killed)', 'killed by signal 6 (Aborted)'])
        assert.ok(log.includes(`[shell] the till app ended unexpectedly (${reason}): starting it again`), log);
    const exits = readFileSync(join(dirname(desktop.configPath), 'shell-exits.log'), 'utf8');
    assert.match(exits, /^\[exit \d+\] killed by signal 9 \(Killed\)\n\[exit \d+\] killed by signal 6 \(Aborted\)\n$/);

    // Closing the window is the shell's own end: the keeper ends with it.
    await desktop.closeWindow((await desktop.windows('Larko Till'))[0]);
    const {code} = await keeper.exited;
    assert.equal(code, 0);
    assert.deepEqual(await shellPids(desktop), []);
    assert.match(readFileSync(join(dirname(desktop.configPath), 'shell-exits.log'), 'utf8'), /\] it ended\n$/);
  } finally {
    witness.server.close();
    witness.server.closeAllConnections();
    await desktop.close();
  }
});
