#!/usr/bin/env node
// Settled CPU use of the whole till: the shell, its page and network
// processes, the sandbox's helpers and the device agent, while the till
// screen shows and nobody touches it, as a till spends most of its day.
//
//   node bench/idle_bench.mjs [LARKO] [--seconds 60] [--settle 15] [--runs 1]
//        [--threads 8] [--program larko|plain]
//
// Each run starts the shell on a fresh isolated desktop (Xvfb, openbox, its
// own session bus and home) with a kiosk till configuration, waits until the
// device agent has served the till screen and then `settle` seconds more,
// and reads the CPU time of every thread of every process of the shell's
// tree before and after `seconds`. Printed: the whole tree's share of one
// core, each process's, and the busiest threads, which name the timer that
// spends it (GLib's main loop is the thread named after the program, the
// engine's script and compositor threads have their own names).
//
// The time is the scheduler's own count in nanoseconds
// (/proc/<pid>/task/<tid>/schedstat). The clock-tick count of
// /proc/<pid>/stat is a sample taken at each 10 ms tick: a process that
// wakes for 100 µs at a time is charged a whole tick now and then, or never
// when its timers fire just after the tick, which made runs of one build
// range over half a percent of a core. The tick figure is still printed
// for each run, since it also counts threads that ended meanwhile.
//
// `--program plain` measures the yardstick instead: the smallest WebKitGTK
// program (bench/plain_webview.c, without compositing, as the shell runs
// under Xvfb) showing a static page on the same kind of desktop.
import {existsSync} from 'node:fs';
import {readdir, readFile, writeFile} from 'node:fs/promises';
import {dirname, join} from 'node:path';
import {pathToFileURL} from 'node:url';
import {procStat} from '../tests/e2e/desktop.mjs';
import {
  closeAll, copyLayout, cpuSeconds, freePort, larkoPath, machineLine, median, newDesktop, now, parseArgs,
  processesOf, sleep, startOn, table, temporaryDir,
} from './window_session.mjs';

const defaults = {seconds: 60, settle: 15, runs: 1, threads: 8, timeout: 30000, program: 'larko'};
const device = 'bench-till1';

/// Each living thread's name and CPU time in seconds, from the scheduler's
/// nanosecond count.
async function threadTimes(pid) {
  const times = new Map();
  let tasks = [];
  try {
    tasks = await readdir(`/proc/${pid}/task`);
  } catch {
    return times;
  }
  for (const tid of tasks) {
    try {
      const {name} = procStat(`/proc/${pid}/task/${tid}/stat`);
      const ns = Number((await readFile(`/proc/${pid}/task/${tid}/schedstat`, 'latin1')).split(' ')[0]);
      times.set(tid, {name, seconds: ns / 1e9});
    } catch {
      // ended meanwhile
    }
  }
  return times;
}

/// The tick count of the whole process, threads that ended included.
const tickSeconds = async (pid) => cpuSeconds(pid).catch(() => NaN);

/// Who is who in the tree: the keeper and the shell are both "larko"
/// programs, told apart by the keeper's own name.
function labelOf(entry) {
  if (entry.name === 'larko-keeper') return 'larko-keeper';
  if (entry.name === 'larko') return 'larko (shell)';
  if (entry.name.startsWith('WebKitWebProc')) return 'WebKitWebProcess';
  if (entry.name.startsWith('WebKitNetwork')) return 'WebKitNetworkProcess';
  if (entry.name === 'node') return 'node (device agent)';
  return entry.name;
}

async function waitForTillScreen(agentLog, child, deadline) {
  for (;;) {
    const text = await readFile(agentLog, 'utf8').catch(() => '');
    // The agent listens; the till screen follows within the second, and
    // the settling time covers its start.
    if (/till service for/.test(text)) {
      await sleep(1000);
      return;
    }
    if (child.exitCode !== null) throw new Error(`the shell ended: ${child.output.slice(-600)}`);
    if (now() > deadline) throw new Error('the device agent did not start');
    await sleep(100);
  }
}

/// Starts the measured program on the desktop and waits until it shows
/// its page.
async function startProgram(desktop, layout, options) {
  if (options.program === 'plain') {
    const child = startOn(desktop, layout.plain, ['--no-compositing', layout.page], desktop.env());
    // Nothing to wait on but the window: the settling time covers the load.
    await sleep(1000);
    if (child.exitCode !== null) throw new Error(`plain_webview ended: ${child.output.slice(-600)}`);
    return child;
  }
  const port = await freePort();
  await desktop.writeConfig({device, port, role: 'till', kiosk: true});
  const child = startOn(desktop, layout.larko, [], desktop.env());
  await waitForTillScreen(join(desktop.deviceDir(device), 'agent.log'), child, now() + options.timeout);
  return child;
}

async function measureOnce(layout, options) {
  const desktop = await newDesktop(layout.larko);
  try {
    const child = await startProgram(desktop, layout, options);
    await sleep(options.settle * 1000);
    const processes = await processesOf(desktop, child.pid);
    const before = new Map();
    for (const p of processes) before.set(p.pid, {ticks: await tickSeconds(p.pid), threads: await threadTimes(p.pid)});
    const from = now();
    await sleep(options.seconds * 1000);
    const elapsed = (now() - from) / 1000;
    const rows = [];
    const threads = [];
    let ticks = 0;
    for (const p of processes) {
      const was = before.get(p.pid);
      const tickUsed = (await tickSeconds(p.pid)) - was.ticks;
      if (!Number.isNaN(tickUsed)) ticks += tickUsed;
      let used = 0;
      for (const [tid, t] of await threadTimes(p.pid)) {
        const spent = t.seconds - (was.threads.get(tid)?.seconds ?? 0);
        used += spent;
        if (spent > 0) threads.push({label: `${labelOf(p)} ${p.pid} / ${t.name}`, used: spent});
      }
      rows.push({label: labelOf(p), pid: p.pid, used});
    }
    return {elapsed, rows, threads, ticks};
  } finally {
    await desktop.close();
  }
}

const share = (used, elapsed) => (100 * used) / elapsed;
const pct = (value) => `${value.toFixed(3)} %`;

async function main() {
  const parsed = parseArgs(process.argv.slice(2), defaults);
  if (parsed.help) {
    process.stdout.write(
      'usage: node bench/idle_bench.mjs [LARKO] [--seconds S] [--settle S] [--runs N] [--threads N] ' +
        '[--program larko|plain]\n');
    return 0;
  }
  const {options, positional} = parsed;
  if (!['larko', 'plain'].includes(options.program)) throw new Error(`unknown program ${options.program}`);
  const larko = larkoPath(positional[0]);
  const layout = await copyLayout(larko);
  const {dir: pageDir, remove: removePage} = await temporaryDir('larko-idle-page-');
  layout.plain = join(dirname(larko), 'bench', 'plain_webview');
  layout.page = pathToFileURL(join(pageDir, 'index.html')).href;
  try {
    if (options.program === 'plain' && !existsSync(layout.plain))
      throw new Error(`${layout.plain} is missing: cmake --build ${dirname(larko)} --target plain_webview`);
    // A page that draws once and then has nothing to do.
    await writeFile(join(pageDir, 'index.html'),
      '<!doctype html><meta charset="utf-8"><title>static</title><h1>A static page</h1>\n');
    const machineBefore = machineLine();
    const runs = [];
    for (let i = 0; i < options.runs; i += 1) {
      const run = await measureOnce(layout, options);
      const total = run.rows.reduce((sum, r) => sum + (Number.isNaN(r.used) ? 0 : r.used), 0);
      run.total = share(total, run.elapsed);
      runs.push(run);
      process.stderr.write(`run ${i + 1}/${options.runs}: whole tree ${pct(run.total)} of one core ` +
        `(clock ticks: ${pct(share(run.ticks, run.elapsed))})\n`);
    }
    process.stdout.write(
      `\nSettled CPU of ${options.program === 'plain' ? 'plain_webview showing a static page' : 'the shell with the till screen showing'}, ` +
        `${options.seconds} s after ${options.settle} s of settling, ${runs.length} run(s)\n` +
        `machine: ${machineBefore} before, ${machineLine()} after\n` +
        `(CPU time as the scheduler counts it, in nanoseconds, of the threads living at the end)\n\n`);
    process.stdout.write(`whole tree, median over the runs: ${pct(median(runs.map((r) => r.total)))} of one core\n\n`);
    const byLabel = new Map();
    for (const run of runs) {
      const sums = new Map();
      for (const r of run.rows) sums.set(r.label, (sums.get(r.label) ?? 0) + (Number.isNaN(r.used) ? 0 : r.used));
      for (const [label, used] of sums) {
        if (!byLabel.has(label)) byLabel.set(label, []);
        byLabel.get(label).push(share(used, run.elapsed));
      }
    }
    process.stdout.write(table(['process', 'CPU (median)'], [...byLabel.entries()]
      .sort((a, b) => median(b[1]) - median(a[1])).map(([label, values]) => [label, pct(median(values))])) + '\n\n');
    const last = runs[runs.length - 1];
    process.stdout.write(`busiest threads of the last run\n\n`);
    process.stdout.write(table(['process / thread', 'CPU', 'CPU time'], last.threads
      .sort((a, b) => b.used - a.used).slice(0, options.threads)
      .map((t) => [t.label, pct(share(t.used, last.elapsed)), `${Math.round(t.used * 1000)} ms`])) + '\n');
    return 0;
  } finally {
    await removePage();
    await layout.remove();
  }
}

let status = 1;
try {
  status = await main();
} catch (error) {
  process.stderr.write(`idle_bench: ${error.message}\n`);
} finally {
  await closeAll();
}
process.exit(status);
