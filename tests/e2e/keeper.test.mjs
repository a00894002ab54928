// The keeper: the shell comes back by itself after it crashed, and only then.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {readFileSync, writeFileSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {
  Desktop, agentPids, freePort, keeperPids, procStat, shellPids, tillConfig, trustWitness, trustedLayout,
  trustedScript, waitFor,
} from './harness.mjs';

test('a shell that is killed or aborts comes back trusted, one of each, and a closed window stays closed', async () => {
  const desktop = await Desktop.create();
  const witness = await trustWitness();
  try {
    const {binary} = await trustedLayout(desktop, witness);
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

test('restart_app relaunches through the same keeper: its process stays, the till comes back trusted', async () => {
  const desktop = await Desktop.create();
  // The first till screen restarts the till app once it is trusted; the
  // script is put back before the next one loads.
  let layout;
  const witness = await trustWitness((count) => {
    if (count === 1) writeFileSync(layout.script, trustedScript(witness, ''));
  });
  try {
    layout = await trustedLayout(desktop, witness, "await window.larkoShell.invoke('restart_app', {});");
    const port = await freePort();
    await desktop.writeConfig(tillConfig(port));
    const keeper = desktop.startShell({}, layout.binary);
    let keeperEnded = false;
    keeper.exited.then(() => { keeperEnded = true; });
    await waitFor('the till screen trusted', () => witness.seen.length === 1, 60000, 100);
    // The first shell lives on for 400 ms at least after restart_app.
    const [shell] = await shellPids(desktop);

    await waitFor('the till screen trusted after the restart', () => witness.seen.length === 2, 60000, 100);
    assert.ok(!keeperEnded, 'the keeper did not end');
    // One of each: the same keeper, a new shell and a new agent, one window.
    assert.deepEqual(await keeperPids(desktop), [keeper.pid]);
    const shells = await shellPids(desktop);
    assert.equal(shells.length, 1);
    assert.notEqual(shells[0], shell);
    const agents = await waitFor('one agent', async () => {
      const pids = await agentPids(desktop);
      return pids.length === 1 && pids;
    }, 15000);
    assert.equal((await desktop.windows('Larko Till')).length, 1);
    // The new shell is the keeper's child, the agent the new shell's.
    assert.equal(procStat(`/proc/${shells[0]}/stat`).ppid, keeper.pid);
    assert.equal(procStat(`/proc/${agents[0]}/stat`).ppid, shells[0]);
    const exits = () => readFileSync(join(dirname(desktop.configPath), 'shell-exits.log'), 'utf8');
    assert.deepEqual(exits().split('\n').map((line) => line.replace(/^\[exit \d+\] /, '')),
      [`it ended: relaunching ${layout.binary}`, '']);

    // The relaunched shell is kept like the first: closing its window ends
    // the keeper.
    await desktop.closeWindow((await desktop.windows('Larko Till'))[0]);
    const {code} = await keeper.exited;
    assert.equal(code, 0);
    assert.deepEqual(await shellPids(desktop), []);
    assert.match(exits(), /\] it ended\n$/);
  } finally {
    witness.server.close();
    witness.server.closeAllConnections();
    await desktop.close();
  }
});
