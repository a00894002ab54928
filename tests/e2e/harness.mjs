// The end-to-end tests' helpers for the till: its configuration, its
// processes, and starting it through WebDriver on a desktop of its own
// (desktop.mjs, whose exports come from here too).
import {createServer} from 'node:http';
import {readFile, readdir, mkdir, writeFile} from 'node:fs/promises';
import {dirname, join} from 'node:path';
import {procFile, procStat, run, waitFor} from './desktop.mjs';

export * from './desktop.mjs';
export {readFile};

export const larko = process.env.LARKO_BINARY;
if (!larko) throw new Error('set LARKO_BINARY to the larko executable');

/// The configuration of a till whose service listens on `port`.
export function tillConfig(port, extra = {}) {
  return {device: 'e2e-till1', port, role: 'till', store: 'local-e2e', kiosk: false, ...extra};
}

/// The process ids of the device agents running for `desktop` (node on
/// agent.mjs), newest last.
export async function agentPids(desktop) {
  const pids = [];
  for (const pid of await desktop.processes()) {
    try {
      const cmdline = procFile(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (cmdline.some((arg) => arg.endsWith('agent.mjs'))) pids.push(pid);
    } catch {
      // gone
    }
  }
  return pids.sort((a, b) => a - b);
}

/// The process ids of shells (not helpers, not the keepers that restart
/// them) running for `desktop`.
export async function shellPids(desktop) {
  return larkoPids(desktop, (name) => name !== 'larko-keeper');
}

/// The process ids of the keepers (the parent of each shell, which starts
/// it again after a crash) running for `desktop`.
export async function keeperPids(desktop) {
  return larkoPids(desktop, (name) => name === 'larko-keeper');
}

async function larkoPids(desktop, named) {
  const pids = [];
  for (const pid of await desktop.processes()) {
    try {
      const cmdline = procFile(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
      const {name, state} = procStat(`/proc/${pid}/stat`);
      if (cmdline.length === 1 && cmdline[0].endsWith('/larko') && state !== 'Z' && named(name))
        pids.push(pid);
    } catch {
      // gone
    }
  }
  return pids;
}

/// What a shell that should have ended is doing, for a failure message:
/// whether its window is still there, each thread's name, state and kernel
/// wait, and the threads' stacks when a stack reader is installed.
export async function shellReport(desktop, pid) {
  const lines = [`windows named "Larko Till": ${(await desktop.windows('Larko Till')).join(' ') || 'none'}`];
  let tasks = [];
  try {
    tasks = await readdir(`/proc/${pid}/task`);
  } catch {
    return [...lines, `process ${pid} is gone`].join('\n');
  }
  for (const tid of tasks) {
    try {
      const {name, state} = procStat(`/proc/${pid}/task/${tid}/stat`);
      lines.push(`thread ${tid} ${name}: ${state} ${procFile(`/proc/${pid}/task/${tid}/wchan`)}`);
    } catch {
      // ended meanwhile
    }
  }
  for (const [tool, args] of [['eu-stack', ['-n', '25', '-p', String(pid)]],
    ['gdb', ['-batch', '-nx', '-p', String(pid), '-ex', 'thread apply all bt 25']]]) {
    try {
      const {stdout} = await run(tool, args, {timeout: 60000, maxBuffer: 1 << 24});
      lines.push(stdout);
      break;
    } catch (error) {
      // A reader may end in error after giving most of the stacks.
      if (error.stdout) {
        lines.push(error.stdout);
        break;
      }
      if (error.code !== 'ENOENT') lines.push(`${tool}: ${error.message}`);
    }
  }
  return lines.join('\n');
}

/// Waits for shell `pid` to end; when it does not, the failure says what
/// it was doing.
export async function waitForShellEnd(desktop, pid, ms = 15000) {
  try {
    await waitFor('the shell ended', async () => !(await shellPids(desktop)).includes(pid), ms);
  } catch (error) {
    throw new Error(`${error.message}\n${await shellReport(desktop, pid)}`);
  }
}

/// Starts a shell through WebDriver with a till configuration (`extra` adds
/// to it; `env` to the shell's environment) and waits for the till screen
/// served by the device agent.
export async function startTill(desktop, port, extra = {}, env = {}) {
  await desktop.writeConfig(tillConfig(port, extra));
  const driver = await desktop.startDriver(env);
  await driver.newSession();
  const till = `http://127.0.0.1:${port}/?agent=${port}`;
  await waitFor('the till screen', async () => (await driver.url()) === till, 30000, 200);
  await waitFor('the till screen loaded', async () =>
    (await driver.execute('return document.readyState')) === 'complete', 15000);
  return {driver, till};
}

/// A copy of the installed layout (executable, shell module, resources and
/// the `node` link) in the desktop's folder `name`, for tests that change a
/// part of it: no Node.js runtime, another device agent, another version.
/// Gives the executable.
export async function copyLayout(desktop, {node = true, agent, name = 'layout'} = {}) {
  const {copyFile, cp, symlink, realpath} = await import('node:fs/promises');
  const from = dirname(await realpath(larko));
  const to = join(desktop.dir, name);
  await mkdir(to, {recursive: true});
  await copyFile(join(from, 'larko'), join(to, 'larko'));
  await copyFile(join(from, 'liblarko-shell.so'), join(to, 'liblarko-shell.so'));
  await cp(join(from, 'resources'), join(to, 'resources'), {recursive: true});
  if (node) await symlink(await realpath(join(from, 'node')), join(to, 'node'));
  if (agent !== undefined) await writeFile(join(to, 'resources', 'agent', 'agent.mjs'), agent);
  return join(to, 'larko');
}

/// Whether process `pid` has a GL driver mapped (Mesa's DRI driver or LLVM).
export async function graphicsDriverLoaded(pid) {
  return /\/dri\/|libLLVM/.test(procFile(`/proc/${pid}/maps`, 'utf8'));
}

/// Children of `pid` (of any of its threads) that have ended but were not
/// reaped.
export async function zombieChildren(pid) {
  const zombies = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const {state, ppid} = procStat(`/proc/${entry}/stat`);
      if (ppid === pid && state === 'Z') zombies.push(Number(entry));
    } catch {
      // gone
    }
  }
  return zombies;
}

/// The engine's page processes of the shell `shell` (its children, or its
/// grandchildren under the engine's sandbox); with `settled`, only when each
/// has been running for a second at least (the engine ends the whole shell
/// when a page process dies while it starts), else nothing.
export async function webProcessPids(shell, {settled = false} = {}) {
  const [uptime] = procFile('/proc/uptime', 'utf8').split(' ').map(Number);
  const processes = new Map();
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      processes.set(Number(entry), procStat(`/proc/${entry}/stat`));
    } catch {
      // gone
    }
  }
  const descends = (pid) => {
    for (let at = processes.get(pid)?.ppid, hops = 0; at && hops < 8; at = processes.get(at)?.ppid, hops++)
      if (at === shell) return true;
    return false;
  };
  const pids = [];
  for (const [pid, {name, state, started}] of processes) {
    if (state === 'Z' || !name.startsWith('WebKitWebProces') || !descends(pid)) continue;
    if (settled && uptime - started / 100 < 1) return [];
    pids.push(pid);
  }
  return pids;
}

/// A server of the test's own that a trusted till screen opens as its
/// customer display: each request for it is a till screen that the shell
/// trusted (customer_display is a guarded command).
/// `onSeen` runs as each is seen, before it is answered.
export async function trustWitness(onSeen = () => {}) {
  const seen = [];
  const server = createServer((req, res) => {
    if (req.url.startsWith('/customer-display')) {
      seen.push(Date.now());
      onSeen(seen.length);
    }
    res.writeHead(200, {'content-type': 'text/html'}).end('<!doctype html><title>Customer display</title>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {server, seen, url: `http://127.0.0.1:${server.address().port}/customer-display`};
}

/// A copy of the layout whose till screen asks for the customer display at
/// `witness` as it loads, which only the proven till screen may, and then
/// runs `then` (script text, none by default). Gives the binary and the
/// script's path, which may be written again (the agent reads each request
/// from the disk).
export async function trustedLayout(desktop, witness, then = '') {
  const binary = await copyLayout(desktop);
  const pos = join(dirname(binary), 'resources', 'pos');
  const script = join(pos, 'e2e-trusted.js');
  await writeFile(script, trustedScript(witness, then));
  const index = join(pos, 'index.html');
  await writeFile(index, (await readFile(index, 'utf8')).replace('</head>', '<script src="/e2e-trusted.js"></script></head>'));
  return {binary, script};
}

/// The script of such a till screen.
export const trustedScript = (witness, then) => `addEventListener('load', async () => {
  await window.larkoShell.invoke('customer_display', {on: true, url: ${JSON.stringify(witness.url)}});
  ${then}
});`;
