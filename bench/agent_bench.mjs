#!/usr/bin/env node
// From the device agent listening to the till screen on the shell's window,
// and the shell's CPU use while the till screen shows.
//
//   node bench/agent_bench.mjs [LARKO] [--runs 10] [--warmup 1] [--cpu-seconds 60]
//        [--quiet 1000] [--interval 10] [--timeout 30000]
//
// The shell runs unchanged from a copy of the build layout whose
// resources/agent/agent.mjs is a small stand-in: it notes, on the machine's
// monotonic clock, when it began, when the till service's HTTP server
// listens and every request that reaches it, then imports the real device
// agent. Each start gets a fresh isolated desktop (Xvfb 1600x1000, openbox,
// its own session bus and an empty home) and a kiosk configuration for a
// till on a free port. Measured for every start:
//
// - agent listening -> the request for the till screen's address: the probe
//   proving the agent, then the window starting to load the till screen
//   (the probe looks every 400 ms while it waits);
// - spawn of the shell -> splash painted, and -> till screen painted: the
//   screen sampled every `interval` ms, the till screen counted as painted
//   at the first look where its own content covers part of the sampled
//   rows next to the page background; "complete" is the first look from
//   which the screen stays as it ends up (no change for `quiet` ms).
//
// Each start also runs with LARKO_TRACE_START=1, and the shell's own
// timeline of its start (the "[start] {ms} ms: {moment}" lines on its
// standard error, counted from its process's start) is printed as the
// median of every moment over the starts, and so are the till screen's
// requests as the agent gets them and as it has answered them.
//
// After the last start the till screen is left showing and the CPU time
// (utime + stime from /proc/<pid>/stat) of the shell, its web and network
// processes and the device agent is taken over `cpu-seconds`.
import {readFile, rename, writeFile} from 'node:fs/promises';
import {join} from 'node:path';
import {XScreen, backgroundRows, rgb, sampleRows} from './window_screen.mjs';
import {
  closeAll, copyLayout, cpuSeconds, freePort, larkoPath, machineLine, median, memoryOf, mib, ms, newDesktop, now,
  parseArgs, processesOf, sleep, startOn, table, worst,
} from './window_session.mjs';

const background = rgb('#f6f5f2');
const defaults = {runs: 10, warmup: 1, 'cpu-seconds': 60, quiet: 1000, interval: 10, timeout: 30000};
const device = 'bench-till1';

// The stand-in device agent. http.Server.prototype is shared by every
// server the agent makes, so its events are seen whatever the agent imports.
const standIn = `// Written by bench/agent_bench.mjs: notes when the till service listens
// and each request it gets, then runs the real device agent.
import http from 'node:http';
import {appendFileSync} from 'node:fs';
import {dirname, join} from 'node:path';

const args = process.argv.slice(2);
const at = args.indexOf('--config');
const runtime = at >= 0 ? args[at + 1] : args.find((a) => a.startsWith('--config='))?.slice(9);
const file = join(dirname(runtime ?? '.'), 'bench-events.jsonl');
const note = (event, more = {}) =>
  appendFileSync(file, JSON.stringify({t: Number(process.hrtime.bigint()) / 1e6, pid: process.pid, event, ...more}) + '\\n');
note('start');
const emit = http.Server.prototype.emit;
http.Server.prototype.emit = function (name, ...rest) {
  if (name === 'listening') note('listening');
  else if (name === 'request') {
    note('request', {url: rest[0].url});
    rest[1].once('finish', () => note('answered', {url: rest[0].url}));
  }
  return emit.call(this, name, ...rest);
};
await import('./agent-real.mjs');
`;

async function layoutWithStandIn(larko) {
  const layout = await copyLayout(larko);
  const agentDir = join(layout.dir, 'resources', 'agent');
  await rename(join(agentDir, 'agent.mjs'), join(agentDir, 'agent-real.mjs'));
  await writeFile(join(agentDir, 'agent.mjs'), standIn);
  return layout;
}

/// Watches the screen from the shell's spawn: the splash painted, the till
/// screen painted, and the look from which the screen stopped changing.
async function watchScreen(screen, rows, child, started, options) {
  const seen = {};
  let previous;
  let lastChange;
  const end = started + options.timeout;
  for (;;) {
    const look = await sampleRows(screen, rows, background);
    const at = now();
    const content = look.total - look.matching;
    if (seen.splash === undefined && content === 0) seen.splash = at;
    // Some page background and some content: not the splash, not a blank
    // or black window between pages.
    if (seen.till === undefined && content >= look.total * 0.1 && look.matching >= look.total * 0.05) seen.till = at;
    if (!previous || !previous.equals(look.pixels)) {
      previous = look.pixels;
      lastChange = at;
    }
    if (seen.till !== undefined && at - lastChange >= options.quiet) {
      seen.complete = lastChange;
      return seen;
    }
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`the shell ended (${child.exitCode ?? child.signalCode}): ${child.output.slice(-600)}`);
    }
    if (at > end) {
      const so = Object.entries(seen).map(([what, t]) => `${what} at ${ms(t - started)}`).join(', ');
      throw new Error(`no settled till screen within ${options.timeout} ms${so ? ` (${so})` : ''}`);
    }
    await sleep(options.interval);
  }
}

/// The moments of the shell's "[start]" lines, in the order written.
function readTimeline(text) {
  const moments = [];
  for (const [, at, what] of text.matchAll(/^\[start\] (\d+) ms: (.+)$/gm)) moments.push({what, at: Number(at)});
  return moments;
}

/// Each request and its answer, as {what, at} from `started`: the first for
/// each address, and the second marked "again" (a fetch the page could not
/// take from what it had). The query is left out so the till screen's own
/// address reads as "/".
function requestTimeline(requests, started) {
  const moments = new Map();
  for (const {event, url, t} of requests) {
    const what = `${url.split('?')[0]} ${event}`;
    if (!moments.has(what)) moments.set(what, t - started);
    else if (!moments.has(`${what} again`)) moments.set(`${what} again`, t - started);
  }
  return [...moments].map(([what, at]) => ({what, at}));
}

async function readEvents(file) {
  const text = await readFile(file, 'utf8').catch(() => '');
  return text.split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

/// CPU use over `seconds` of the shell and the processes it holds, as a
/// share of one core, with their memory at the end.
async function measureCpu(desktop, shellPid, seconds) {
  const processes = await processesOf(desktop, shellPid);
  const groups = [
    // The program started is the keeper ("larko-keeper"); the shell is its child.
    {label: 'larko (shell)', pids: processes.filter((p) => p.name === 'larko').map((p) => p.pid)},
    {label: 'larko-keeper', pids: [shellPid]},
    {label: 'WebKitWebProcess', pids: processes.filter((p) => p.name.startsWith('WebKitWebProc')).map((p) => p.pid)},
    {label: 'WebKitNetworkProcess', pids: processes.filter((p) => p.name.startsWith('WebKitNetwork')).map((p) => p.pid)},
    {label: 'node (device agent)', pids: processes.filter((p) => p.name === 'node').map((p) => p.pid)},
  ];
  const total = async (pids) => {
    let sum = 0;
    for (const pid of pids) sum += await cpuSeconds(pid);
    return sum;
  };
  const before = [];
  for (const group of groups) before.push(await total(group.pids));
  const from = now();
  await sleep(seconds * 1000);
  const elapsed = (now() - from) / 1000;
  const results = [];
  for (const [i, group] of groups.entries()) {
    const used = (await total(group.pids)) - before[i];
    const memory = {rss: 0, pss: 0};
    for (const pid of group.pids) {
      const m = await memoryOf(pid);
      memory.rss += m?.rss ?? 0;
      memory.pss += m?.pss ?? 0;
    }
    results.push({...group, share: (100 * used) / elapsed, used, memory});
  }
  return {elapsed, results};
}

async function startOnce(layout, options, {cpu = false} = {}) {
  const desktop = await newDesktop(layout.larko);
  let screen;
  try {
    const port = await freePort();
    await desktop.writeConfig({device, port, role: 'till', kiosk: true});
    const eventsFile = join(desktop.deviceDir(device), 'bench-events.jsonl');
    screen = await XScreen.open(desktop.display);
    const rows = backgroundRows(screen);
    const started = now();
    const child = startOn(desktop, layout.larko, [], {...desktop.env(), LARKO_TRACE_START: '1'});
    let traced = '';
    child.stderr.on('data', (chunk) => {
      if (traced.length < 65536) traced += chunk;
    });
    const seen = await watchScreen(screen, rows, child, started, options);
    screen.close();
    screen = undefined;

    const events = await readEvents(eventsFile);
    const screenPath = `/?agent=${port}`;
    const agentStart = events.find((e) => e.event === 'start');
    const listening = events.find((e) => e.event === 'listening');
    const tillRequest = events.find((e) => e.event === 'request' && e.url === screenPath);
    if (!listening || !tillRequest) {
      const log = await readFile(join(desktop.deviceDir(device), 'agent.log'), 'utf8').catch(() => '');
      throw new Error(`the stand-in saw no ${listening ? 'till screen request' : 'listening'}; agent.log: ${log.slice(-600)}`);
    }
    const firstHealth = events.find((e) => e.event === 'request' && e.url.startsWith('/health') && e.t >= listening.t);
    const result = {
      agentStart: agentStart.t - started,
      listening: listening.t - started,
      listenToHealth: firstHealth ? firstHealth.t - listening.t : NaN,
      listenToTill: tillRequest.t - listening.t,
      tillRequest: tillRequest.t - started,
      splash: seen.splash === undefined ? NaN : seen.splash - started,
      tillPaint: seen.till - started,
      tillComplete: seen.complete - started,
      timeline: readTimeline(traced),
      // The till screen's own requests and their answers, from the shell's spawn.
      requests: requestTimeline(events.filter((e) => (e.event === 'request' || e.event === 'answered') && e.t >= tillRequest.t), started),
    };
    if (cpu) {
      await sleep(1000);
      result.cpu = await measureCpu(desktop, child.pid, options['cpu-seconds']);
    }
    return result;
  } finally {
    screen?.close();
    await desktop.close();
  }
}

/// One row per moment, in the order of their medians: median, worst and
/// best over the starts that wrote it, and how many did.
function timelineRows(timelines) {
  const byMoment = new Map();
  for (const timeline of timelines) {
    for (const {what, at} of timeline) {
      if (!byMoment.has(what)) byMoment.set(what, []);
      byMoment.get(what).push(at);
    }
  }
  return [...byMoment.entries()]
    .map(([what, values]) => ({what, values, middle: median(values)}))
    .sort((a, b) => a.middle - b.middle)
    .map(({what, values, middle}) => [what, ms(middle), ms(worst(values)), ms(Math.min(...values)), `${values.length}/${timelines.length}`]);
}

async function main() {
  const parsed = parseArgs(process.argv.slice(2), defaults);
  if (parsed.help) {
    process.stdout.write(
      'usage: node bench/agent_bench.mjs [LARKO] [--runs N] [--warmup N] [--cpu-seconds S] ' +
        '[--quiet MS] [--interval MS] [--timeout MS]\n');
    return 0;
  }
  const {options, positional} = parsed;
  if (!(options.runs >= 1)) throw new Error('--runs must be at least 1');
  if (!(options['cpu-seconds'] > 0)) throw new Error('--cpu-seconds must be above 0');

  const layout = await layoutWithStandIn(larkoPath(positional[0]));
  try {
    const machineBefore = machineLine();
    for (let i = 0; i < options.warmup; i += 1) {
      await startOnce(layout, options).catch((error) => process.stderr.write(`warm-up: FAILED: ${error.message}\n`));
    }
    const runs = [];
    const failures = [];
    let cpu;
    for (let i = 0; i < options.runs; i += 1) {
      const last = i === options.runs - 1;
      try {
        const result = await startOnce(layout, options, {cpu: last});
        runs.push(result);
        if (result.cpu) cpu = result.cpu;
        process.stderr.write(
          `run ${i + 1}/${options.runs}: listening at ${ms(result.listening)}, till request +${ms(result.listenToTill)}, ` +
            `till painted at ${ms(result.tillPaint)}, complete at ${ms(result.tillComplete)}\n`);
      } catch (error) {
        failures.push(error.message);
        process.stderr.write(`run ${i + 1}/${options.runs}: FAILED: ${error.message}\n`);
      }
    }
    const machineAfter = machineLine();
    if (runs.length === 0) throw new Error(`every start failed; first: ${failures[0]}`);

    const row = (label, pick) => {
      const values = runs.map(pick).filter((v) => !Number.isNaN(v));
      if (values.length === 0) return [label, '-', '-', '-'];
      return [label, ms(median(values)), ms(worst(values)), ms(Math.min(...values))];
    };
    process.stdout.write(
      `\nShell start to the till screen, ${runs.length} starts` +
        `${failures.length ? ` (${failures.length} failed)` : ''}; screen sampled every ${options.interval} ms\n` +
        `machine: ${machineBefore} before, ${machineAfter} after\n\n`);
    process.stdout.write(table(['', 'median', 'worst', 'best'], [
      row('agent listening -> till screen requested', (r) => r.listenToTill),
      row('  of which: listening -> first health probe', (r) => r.listenToHealth),
      row('shell spawn -> device agent running', (r) => r.agentStart),
      row('shell spawn -> agent listening', (r) => r.listening),
      row('shell spawn -> splash painted', (r) => r.splash),
      row('shell spawn -> till screen requested', (r) => r.tillRequest),
      row('shell spawn -> till screen painted', (r) => r.tillPaint),
      row('shell spawn -> till screen complete', (r) => r.tillComplete),
    ]) + '\n');
    process.stdout.write(`\nThe shell's own timeline (LARKO_TRACE_START=1), ms since its process started\n\n`);
    process.stdout.write(table(['', 'median', 'worst', 'best', 'starts'], timelineRows(runs.map((r) => r.timeline))) + '\n');
    process.stdout.write(`\nThe till screen's requests as the agent gets them and answers them (the first of each address; "again": its second), ms since the shell's spawn\n\n`);
    process.stdout.write(table(['', 'median', 'worst', 'best', 'starts'], timelineRows(runs.map((r) => r.requests))) + '\n');
    const listenWorst = worst(runs.map((r) => r.listenToTill));
    process.stdout.write(
      `\nlistening -> till screen requested, worst ${ms(listenWorst)}: ` +
        `${listenWorst <= 400 ? 'within' : 'OVER'} the probe's 400 ms cadence\n`);

    if (cpu) {
      process.stdout.write(`\nCPU while the till screen shows, over ${cpu.elapsed.toFixed(1)} s (share of one core)\n\n`);
      process.stdout.write(table(['process', 'CPU', 'CPU time', 'RSS', 'PSS'], cpu.results.map((r) => [
        r.label + (r.pids.length > 1 ? ` (${r.pids.length})` : ''), `${r.share.toFixed(3)} %`,
        `${(r.used * 1000).toFixed(0)} ms`, mib(r.memory.rss), mib(r.memory.pss),
      ])) + '\n');
      const {share} = cpu.results[0];
      const verdict = share < 0.5 ? 'below' : 'NOT below';
      process.stdout.write(`\nshell CPU ${share.toFixed(3)} % of one core: ${verdict} 0.5 %\n`);
    } else {
      process.stdout.write('\nCPU not measured: the last start failed\n');
    }
    for (const failure of failures) process.stdout.write(`failed start: ${failure}\n`);
    return failures.length ? 1 : 0;
  } finally {
    await layout.remove();
  }
}

let status = 1;
try {
  status = await main();
} catch (error) {
  process.stderr.write(`agent_bench: ${error.message}\n`);
} finally {
  await closeAll();
}
process.exit(status);
