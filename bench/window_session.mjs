// What both window benchmarks share: the isolated desktop of the end-to-end
// harness, clean-up on every way out, the processes a program leaves on the
// desktop, their memory and CPU time, a copy of the build layout, and
// figures and tables.
import {execFile, execFileSync, spawn} from 'node:child_process';
import {cp, copyFile, mkdir, mkdtemp, readdir, readFile, rm, symlink, realpath} from 'node:fs/promises';
import {tmpdir, loadavg} from 'node:os';
import {dirname, join, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';
import {promisify} from 'node:util';
import {Desktop, procStat, ticksPerSecond} from '../tests/e2e/desktop.mjs';

export {freePort} from '../tests/e2e/desktop.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, '..');

/// The larko executable: the first argument that is not an option, else
/// LARKO_BINARY, else the release build in build-bench.
export function larkoPath(positional) {
  return resolve(positional ?? process.env.LARKO_BINARY ?? join(root, 'build-bench', 'larko'));
}

/// "--name value" and "--name=value" options; the rest are positional.
export function parseArgs(argv, known) {
  const options = {};
  const positional = [];
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') return {help: true};
    if (!arg.startsWith('--')) {
      positional.push(arg);
      continue;
    }
    const [name, inline] = arg.slice(2).split(/=(.*)/s);
    if (!(name in known)) throw new Error(`unknown option --${name}`);
    const value = inline ?? argv[++i];
    if (value === undefined) throw new Error(`--${name} needs a value`);
    options[name] = typeof known[name] === 'number' ? Number(value) : value;
    if (Number.isNaN(options[name])) throw new Error(`--${name} needs a number`);
  }
  return {options: {...known, ...options}, positional};
}

/// Milliseconds on the monotonic clock that every process on the machine
/// shares (CLOCK_MONOTONIC), so that other processes' stamps compare.
export const now = () => Number(process.hrtime.bigint()) / 1e6;
export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

const open = new Set();
const creating = new Set();
const folders = new Set();
let closing;
let stopping = false;

/// Closes every desktop still open and removes the temporary folders; used
/// on every way out.
export async function closeAll() {
  stopping = true;
  // A desktop half made still has its display and bus to stop.
  await Promise.allSettled([...creating]);
  closing ??= Promise.allSettled([
    ...[...open].map((desktop) => desktop.close()),
    ...[...folders].map((dir) => rm(dir, {recursive: true, force: true})),
  ]);
  await closing;
  closing = undefined;
}

/// A new temporary folder that closeAll removes if its owner has not.
export async function temporaryDir(prefix) {
  const dir = await mkdtemp(join(tmpdir(), prefix));
  folders.add(dir);
  return {
    dir,
    remove: async () => {
      await rm(dir, {recursive: true, force: true});
      folders.delete(dir);
    },
  };
}

for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) {
  process.on(signal, () => {
    process.stderr.write(`\n${signal}: stopping everything started\n`);
    closeAll().finally(() => process.exit(128 + number));
  });
}

/// A fresh isolated desktop (its own Xvfb, window manager, session bus and
/// home folders), ready once the window manager manages the screen.
export async function newDesktop(larko) {
  process.env.LARKO_BINARY ??= larko;
  if (stopping) throw new Error('stopping');
  const made = Desktop.create();
  creating.add(made);
  let desktop;
  try {
    desktop = await made;
    open.add(desktop);
  } finally {
    creating.delete(made);
  }
  const close = desktop.close.bind(desktop);
  desktop.close = async () => {
    open.delete(desktop);
    await close();
  };
  const x = {env: desktop.toolEnv()};
  const end = now() + 10000;
  // Now and then (about one desktop in sixty here) the window manager finds
  // no display on a server that has just reported itself ready, and ends: it
  // is started again, a few times at most.
  let restarts = 0;
  for (;;) {
    const answer = await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], x).catch(() => ({stdout: ''}));
    if (answer.stdout.includes('window id')) break;
    const manager = desktop.children.findLast((child) => child.spawnargs[0] === 'openbox');
    const ended = manager && (manager.exitCode !== null || manager.signalCode !== null);
    if (ended && restarts < 3 && now() <= end) {
      restarts += 1;
      desktop.startWindowManager();
    } else if (now() > end || ended) {
      // Its own words say why; they go with the desktop's folder.
      const said = manager ? (await readFile(manager.log, 'utf8').catch(() => '')).trim().slice(-400) : '';
      await desktop.close();
      throw new Error(`the window manager did not start${restarts ? ` (started ${restarts + 1} times)` : ''}${said ? `: ${said}` : ''}`);
    }
    await sleep(20);
  }
  return desktop;
}

/// Starts a program on the desktop; the desktop stops it when it closes.
export function startOn(desktop, command, args, env) {
  if (stopping) throw new Error('stopping');
  const child = spawn(command, args, {env, stdio: ['ignore', 'pipe', 'pipe']});
  child.output = '';
  const keep = (chunk) => {
    // The last few kilobytes are enough to say why a start failed.
    child.output = (child.output + chunk).slice(-8192);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  child.exited = new Promise((done) => child.on('exit', (code, signal) => done({code, signal})));
  desktop.children.push(child);
  return child;
}

async function processTable() {
  const table = new Map();
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const {name, ppid} = procStat(`/proc/${entry}/stat`);
      table.set(Number(entry), {pid: Number(entry), name, ppid});
    } catch {
      // ended meanwhile
    }
  }
  return table;
}

/// A process and everything below it, plus every process that carries the
/// desktop's environment (helpers that daemonised away from the tree).
export async function processesOf(desktop, pid) {
  const table = await processTable();
  const found = new Set([pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const entry of table.values()) {
      if (!found.has(entry.pid) && found.has(entry.ppid)) {
        found.add(entry.pid);
        grew = true;
      }
    }
  }
  for (const other of await desktop.processes()) found.add(other);
  return [...found].filter((p) => table.has(p)).map((p) => table.get(p));
}

/// Resident and proportional set sizes of one process in kB, or null once
/// it has gone.
export async function memoryOf(pid) {
  try {
    const text = await readFile(`/proc/${pid}/smaps_rollup`, 'latin1');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0);
    return {rss: field('Rss'), pss: field('Pss')};
  } catch {
    return null;
  }
}

/// Memory of the program's own process and of all its processes together.
export async function memoryOfTree(desktop, pid) {
  const processes = await processesOf(desktop, pid);
  const main = await memoryOf(pid);
  if (!main) throw new Error(`process ${pid} has ended`);
  const tree = {rss: 0, pss: 0, count: 0, names: [], pssByName: {}};
  for (const entry of processes) {
    const memory = await memoryOf(entry.pid);
    if (!memory) continue;
    tree.rss += memory.rss;
    tree.pss += memory.pss;
    tree.count += 1;
    tree.names.push(entry.name);
    tree.pssByName[entry.name] = (tree.pssByName[entry.name] ?? 0) + memory.pss;
  }
  return {main, tree};
}

/// CPU time a process has used so far, user and system, in seconds.
export async function cpuSeconds(pid) {
  return procStat(`/proc/${pid}/stat`).cpuTicks / ticksPerSecond;
}

/// A copy of the build layout in a temporary folder: the executable and the
/// shell module copied (the shell finds them beside its real path), `node` linked to
/// the build's runtime unless left out, resources/ copied so that the
/// caller may change them.
export async function copyLayout(larko, {node = true} = {}) {
  const {dir, remove} = await temporaryDir('larko-bench-');
  await copyFile(larko, join(dir, 'larko'));
  const built = dirname(larko);
  await copyFile(join(built, 'liblarko-shell.so'), join(dir, 'liblarko-shell.so'));
  if (node) await symlink(await realpath(join(built, 'node')), join(dir, 'node'));
  await mkdir(join(dir, 'resources'));
  await cp(join(built, 'resources'), join(dir, 'resources'), {recursive: true});
  return {dir, larko: join(dir, 'larko'), remove};
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

export const worst = (values) => Math.max(...values);

/// A plain text table with right-aligned figures.
export function table(header, rows) {
  const all = [header, ...rows].map((row) => row.map(String));
  const widths = header.map((_, i) => Math.max(...all.map((row) => row[i].length)));
  const line = (row) => row.map((cell, i) => (i === 0 ? cell.padEnd(widths[i]) : cell.padStart(widths[i]))).join('  ');
  return [line(all[0]), widths.map((w) => '-'.repeat(w)).join('  '), ...all.slice(1).map(line)].join('\n');
}

export const ms = (value) => `${Math.round(value)} ms`;
export const mib = (kb) => `${(kb / 1024).toFixed(1)} MiB`;

/// The machine the figures were taken on, with its load.
export function machineLine() {
  const [one, five] = loadavg();
  let cores = '?';
  try {
    cores = execFileSync('nproc', {encoding: 'utf8'}).trim();
  } catch {
    // not told
  }
  return `${cores} cores, load average ${one.toFixed(2)} (1 min) ${five.toFixed(2)} (5 min)`;
}
