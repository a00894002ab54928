#!/usr/bin/env node
// Settled CPU use of the whole till: the shell, its page and network
// processes, the sandbox's helpers and the device agent, while the till
// screen shows and nobody touches it, as a till spends most of its day.
//
//   node bench/idle_bench.mjs [LARKO] [--seconds 60] [--settle 15] [--runs 1]
//        [--threads 8]
//
// Each run starts the shell on a fresh isolated desktop (Xvfb, openbox, its
// own session bus and home) with a kiosk till configuration, waits until the
// device agent has served the till screen and then `settle` seconds more,
// and reads the CPU time (utime + stime of /proc/<pid>/stat, and of each
// thread in /proc/<pid>/task) of every process of the shell's tree before
// and after `seconds`. Printed: the whole tree's share of one core, each
// process's, and the busiest threads, which name the timer that spends it
// (GLib's main loop is the thread named after the program, the engine's
// script and compositor threads have their own names).
import {readdir, readFile} from 'node:fs/promises';
import {join} from 'node:path';
import {procStat, ticksPerSecond} from '../tests/e2e/desktop.mjs';
import {
  closeAll, copyLayout, cpuSeconds, freePort, larkoPath, machineLine, median, newDesktop, now, parseArgs,
  processesOf, sleep, startOn, table,
} from './window_session.mjs';

const defaults = {seconds: 60, settle: 15, runs: 1, threads: 8, timeout: 30000};
const device = 'bench-till1';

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
      const {name, cpuTicks} = procStat(`/proc/${pid}/task/${tid}/stat`);
      times.set(tid, {name, seconds: cpuTicks / ticksPerSecond});
    } catch {
      // ended meanwhile
    }
  }
  return times;
}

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

async function measureOnce(layout, options) {
  const desktop = await newDesktop(layout.larko);
  try {
    const port = await freePort();
    await desktop.writeConfig({device, port, role: 'till', kiosk: true});
    const child = startOn(desktop, layout.larko, [], desktop.env());
    await waitForTillScreen(join(desktop.deviceDir(device), 'agent.log'), child, now() + options.timeout);
    await sleep(options.settle * 1000);
    const processes = await processesOf(desktop, child.pid);
    const before = new Map();
    for (const p of processes) before.set(p.pid, {total: await cpuSeconds(p.pid).catch(() => NaN), threads: await threadTimes(p.pid)});
    const from = now();
    await sleep(options.seconds * 1000);
    const elapsed = (now() - from) / 1000;
    const rows = [];
    const threads = [];
    for (const p of processes) {
      const after = await cpuSeconds(p.pid).catch(() => NaN);
      const was = before.get(p.pid);
      rows.push({label: labelOf(p), pid: p.pid, used: after - was.total});
      for (const [tid, t] of await threadTimes(p.pid)) {
        const earlier = was.threads.get(tid)?.seconds ?? 0;
        if (t.seconds > earlier) threads.push({label: `${labelOf(p)} / ${t.name}`, used: t.seconds - earlier});
      }
    }
    return {elapsed, rows, threads};
  } finally {
    await desktop.close();
  }
}

const share = (used, elapsed) => (100 * used) / elapsed;
const pct = (value) => `${value.toFixed(3)} %`;

async function main() {
  const parsed = parseArgs(process.argv.slice(2), defaults);
  if (parsed.help) {
    process.stdout.write('usage: node bench/idle_bench.mjs [LARKO] [--seconds S] [--settle S] [--runs N] [--threads N]\n');
    return 0;
  }
  const {options, positional} = parsed;
  const layout = await copyLayout(larkoPath(positional[0]));
  try {
    const machineBefore = machineLine();
    const runs = [];
    for (let i = 0; i < options.runs; i += 1) {
      const run = await measureOnce(layout, options);
      const total = run.rows.reduce((sum, r) => sum + (Number.isNaN(r.used) ? 0 : r.used), 0);
      run.total = share(total, run.elapsed);
      runs.push(run);
      process.stderr.write(`run ${i + 1}/${options.runs}: whole tree ${pct(run.total)} of one core\n`);
    }
    process.stdout.write(
      `\nSettled CPU with the till screen showing, ${options.seconds} s after ${options.settle} s of settling, ` +
        `${runs.length} run(s)\nmachine: ${machineBefore} before, ${machineLine()} after\n` +
        `(CPU time in clock ticks of 10 ms: over 60 s one tick is 0.017 % of a core)\n\n`);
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
