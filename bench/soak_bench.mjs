#!/usr/bin/env node
// Soak: the shell's descriptors, threads and memory while its device agent
// and its till screen's page process are killed again and again.
//
//   node bench/soak_bench.mjs [LARKO] [--duration 600] [--agent-every 10] [--page-every 120]
//        [--sample-every 10] [--timeout 60]
//
// The shell (LARKO, else LARKO_BINARY, else build/larko) runs with the
// reference device agent and a kiosk till configuration in an isolated
// desktop (Xvfb 1600x1000, openbox, its own session bus and an empty home).
// Once the till screen shows, for `duration` seconds:
//
// - every `agent-every` seconds the device agent gets SIGKILL (a round finds
//   none while the shell waits out its restart back-off, which grows to 30 s
//   while the agent keeps dying within a minute);
// - every `page-every` seconds the page processes of the till window get
//   SIGKILL, once each has run a second (the engine ends the whole shell
//   when a page process dies while it starts; a round with none settled is
//   skipped); after each, the screen is watched until the till screen is
//   painted again;
// - every `sample-every` seconds, before any kill due at the same moment,
//   one row: the shell's open descriptors (/proc/PID/fd), threads and
//   VmRSS (/proc/PID/status), the processes of its tree (itself and its
//   descendants), whether an agent runs, what the screen shows, and the
//   kills made right after.
//
// The summary compares the end with the end of the first minute (goal: no
// growth after it: descriptors and threads flat, RSS within 5 %). As the
// shell holds a pipe to a running agent, descriptors are compared between
// samples taken with the agent in the same state. It tells whether each
// stayed exactly flat, and whether it grew: the lowest value of the last
// minute above the first minute's, a floor that rises, which a thread or a
// socket caught in its short life does not make; samples off the first
// minute's value are listed with the thread names or descriptor targets
// that differ. It also counts the agent's starts (agent.log) and the
// shell's lines about restarts and page ends (its standard error, in the
// desktop's logs folder), and tells how long the till screen took to be
// painted again after each page kill.
// LARKO_KEEP_E2E=1 keeps the desktop's folder, logs included.
import {readdir, readFile, readlink} from 'node:fs/promises';
import {join, resolve} from 'node:path';
import {procStat} from '../tests/e2e/desktop.mjs';
import {XScreen, backgroundRows, rgb, sampleRows} from './window_screen.mjs';
import {closeAll, freePort, machineLine, mib, newDesktop, now, parseArgs, root, sleep, table} from './window_session.mjs';

const background = rgb('#f6f5f2');
const defaults = {duration: 600, 'agent-every': 10, 'page-every': 120, 'sample-every': 10, timeout: 60};
const firstMinute = 60000;

const shellLines = {
  agentRestarted: '[shell] the till service restarted: loading the till screen from it again',
  pageCrashed: "[shell] the till screen's page process ended (it crashed): loading it again",
  silentPort: 'gave no answer and no proven agent runs: back to the splash',
};
const agentStarted = '[agent] till service for ';

let harness;

/// The process table: parent of every process.
async function parents() {
  const table = new Map();
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      table.set(Number(entry), procStat(`/proc/${entry}/stat`).ppid);
    } catch {
      // ended meanwhile
    }
  }
  return table;
}

/// The shell and everything below it.
async function treeSize(pid) {
  const table = await parents();
  const found = new Set([pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [child, parent] of table) {
      if (!found.has(child) && found.has(parent)) {
        found.add(child);
        grew = true;
      }
    }
  }
  return found.size;
}

/// What a descriptor points at, without the inode numbers that make each
/// socket and pipe unique.
function targetKind(target) {
  return target.replace(/^(socket|pipe|anon_inode:inotify|net):\[\d+\]$/, '$1').replace(/^\/memfd:(.*?) \(deleted\)$/, 'memfd:$1');
}

function histogram(values) {
  const counts = new Map();
  for (const value of values) counts.set(value, (counts.get(value) ?? 0) + 1);
  return counts;
}

/// One look at the shell: descriptors, threads, RSS (kB), processes of its
/// tree, and what its descriptors point at and its threads are called.
async function sampleShell(pid) {
  const fdDir = `/proc/${pid}/fd`;
  const fds = await readdir(fdDir);
  const targets = [];
  for (const fd of fds) targets.push(targetKind(await readlink(join(fdDir, fd)).catch(() => '(closed meanwhile)')));
  const status = await readFile(`/proc/${pid}/status`, 'latin1');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1]);
  const names = [];
  for (const task of await readdir(`/proc/${pid}/task`)) {
    names.push((await readFile(`/proc/${pid}/task/${task}/comm`, 'latin1').catch(() => '?')).trim());
  }
  return {
    fds: fds.length,
    threads: field('Threads'),
    rss: field('VmRSS'),
    processes: await treeSize(pid),
    targets: histogram(targets),
    threadNames: histogram(names),
  };
}

/// What the screen shows: "till" once the till screen has painted (page
/// background with content across the rows outside the middle band),
/// "splash" for the bare page background with at most a message in the
/// middle, else "other" (a blank window between pages).
async function screenShows(screen, rows) {
  const look = await sampleRows(screen, rows, background);
  const content = look.total - look.matching;
  if (content >= look.total * 0.1 && look.matching >= look.total * 0.05) return 'till';
  if (look.matching >= look.total * 0.95) return 'splash';
  return 'other';
}

function countLines(text, needle) {
  return text.split('\n').filter((line) => line.includes(needle)).length;
}

const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`;

/// Kinds that grew from `before` to `after`: kind, by how much, from, to.
function growth(before, after) {
  const grew = [];
  for (const [kind, count] of after) {
    const was = before.get(kind) ?? 0;
    if (count > was) grew.push({kind, by: count - was, was, count});
  }
  return grew;
}

/// What differs from `before` to `after`, as "+kind" and "-kind" (with a
/// count above one).
function difference(before, after) {
  const told = (sign) => ({kind, by}) => `${sign}${kind}${by > 1 ? ` x${by}` : ''}`;
  return [...growth(before, after).map(told('+')), ...growth(after, before).map(told('-'))];
}

async function soak(larko, options) {
  const desktop = await newDesktop(larko);
  let screen;
  try {
    const port = await freePort();
    const config = harness.tillConfig(port, {kiosk: true});
    await desktop.writeConfig(config);
    const agentLog = join(desktop.deviceDir(config.device), 'agent.log');
    const child = desktop.startShell();
    const ended = () => child.exitCode !== null || child.signalCode !== null;
    const failIfEnded = () => {
      if (ended()) throw new Error(`the shell ended (${child.exitCode ?? child.signalCode}): ${child.output.slice(-800)}`);
    };

    screen = await XScreen.open(desktop.display);
    const rows = backgroundRows(screen);
    const startDeadline = now() + options.timeout * 1000;
    while ((await screenShows(screen, rows)) !== 'till') {
      failIfEnded();
      if (now() > startDeadline) throw new Error(`no till screen within ${options.timeout} s: ${child.output.slice(-800)}`);
      await sleep(200);
    }
    // The program started is the keeper; the shell is its child.
    const [shell] = await harness.shellPids(desktop);
    if (procStat(`/proc/${shell}/stat`).ppid !== child.pid)
      throw new Error(`the shell ${shell} is not the child of the started keeper ${child.pid}`);
    process.stderr.write(`the till screen shows; soaking for ${options.duration} s (${machineLine()})\n`);

    const duration = options.duration * 1000;
    const every = {
      sample: options['sample-every'] * 1000,
      agent: options['agent-every'] * 1000,
      page: options['page-every'] * 1000,
    };
    const next = {sample: 0, agent: every.agent, page: every.page};
    const samples = [];
    const agentSeen = new Set(await harness.agentPids(desktop));
    const agent = {rounds: 0, killed: 0, none: 0};
    const page = {rounds: 0, killed: 0, none: 0, kills: []};
    const start = now();

    // After a page kill: the screen leaves the till screen (splash or a
    // blank window), then the till screen is painted again.
    let watching = true;
    const watchPageKill = async (kill) => {
      let left = false;
      while (watching && !ended()) {
        const shows = await screenShows(screen, rows).catch(() => undefined);
        if (shows === undefined) return;
        if (shows !== 'till') left = true;
        else if (left) {
          kill.back = now() - kill.at;
          return;
        }
        await sleep(100);
      }
    };
    const watches = [];

    console.log(`${'t'.padStart(6)}  ${'fds'.padStart(4)}  ${'threads'.padStart(7)}  ${'RSS'.padStart(10)}  ` +
      `${'procs'.padStart(5)}  ${'agent'.padEnd(5)}  ${'screen'.padEnd(6)}  then`);
    let sample;
    const events = [];
    for (;;) {
      // Kills stop before the end; the last sample is at the end.
      const agentDue = next.agent < duration ? next.agent : Infinity;
      const pageDue = next.page < duration ? next.page : Infinity;
      const due = Math.min(next.sample, agentDue, pageDue);
      if (due > duration) break;
      const wait = start + due - now();
      if (wait > 0) await sleep(wait);
      failIfEnded();
      if (next.sample === due) {
        // The shell holds a pipe to a running agent, and the agent is one
        // of its processes: a row says whether one ran.
        const running = (await harness.agentPids(desktop)).length > 0;
        sample = {t: now() - start, ...(await sampleShell(shell)), agent: running ? 'up' : 'down'};
        sample.screen = await screenShows(screen, rows);
        samples.push(sample);
        next.sample += every.sample;
      }
      if (agentDue === due) {
        agent.rounds += 1;
        const pids = await harness.agentPids(desktop);
        for (const pid of pids) {
          agentSeen.add(pid);
          try {
            process.kill(pid, 'SIGKILL');
          } catch {
            // ended meanwhile
          }
        }
        if (pids.length > 0) agent.killed += 1;
        else agent.none += 1;
        events.push(pids.length > 0 ? 'agent killed' : 'no agent to kill');
        next.agent += every.agent;
      }
      if (pageDue === due) {
        page.rounds += 1;
        const pids = await harness.webProcessPids(shell, {settled: true});
        if (pids.length > 0) {
          const kill = {at: now(), pids};
          for (const pid of pids) {
            try {
              process.kill(pid, 'SIGKILL');
            } catch {
              // ended meanwhile
            }
          }
          page.killed += 1;
          page.kills.push(kill);
          watches.push(watchPageKill(kill));
        } else {
          page.none += 1;
        }
        events.push(pids.length > 0 ? `page processes killed (${pids.length})` : 'no settled page process');
        next.page += every.page;
      }
      if (sample) {
        console.log(`${seconds(sample.t).padStart(6)}  ${String(sample.fds).padStart(4)}  ` +
          `${String(sample.threads).padStart(7)}  ${mib(sample.rss).padStart(10)}  ${String(sample.processes).padStart(5)}  ` +
          `${sample.agent.padEnd(5)}  ${sample.screen.padEnd(6)}  ${events.splice(0).join(', ')}`);
        sample = undefined;
      }
    }
    for (const pid of await harness.agentPids(desktop)) agentSeen.add(pid);
    failIfEnded();
    // A till screen that is not back by the end is not waited for.
    watching = false;
    await Promise.all(watches);

    const shellLog = child.output;
    const agentText = await readFile(agentLog, 'utf8').catch(() => '');
    return {samples, agent, page, agentSeen: agentSeen.size, shellLog, agentText};
  } finally {
    screen?.close();
    await desktop.close();
  }
}

function report(result, options) {
  const {samples, agent, page, shellLog, agentText} = result;
  const last = samples[samples.length - 1];
  const after = samples.filter((s) => s.t >= firstMinute - 500);
  if (after.length === 0) throw new Error('no sample after the first minute: run for longer');
  const yes = (ok) => (ok ? 'yes' : 'NO');
  const rows = [];
  let noGrowth = true;
  const grew = [];
  const moments = [];
  // Descriptors and processes differ by one while an agent runs (the pipe
  // to its input, the agent itself): each is compared with samples taken
  // in the same state. A sample may catch a short-lived thread or socket;
  // growth is a floor that rises: the lowest value of the last minute above
  // the value at the end of the first.
  const compare = (label, key, group, counted = true) => {
    if (group.length === 0) return;
    const [first, end] = [group[0], group[group.length - 1]];
    const values = group.map((s) => s[key]);
    const flat = values.every((value) => value === first[key]);
    const lastMinute = group.filter((s) => s.t >= last.t - firstMinute).map((s) => s[key]);
    const rose = Math.min(...(lastMinute.length > 0 ? lastMinute : [end[key]])) > first[key];
    if (counted) noGrowth &&= !rose;
    rows.push([label, first[key], end[key], `${Math.min(...values)}-${Math.max(...values)}`, yes(flat),
      counted ? yes(!rose) : rose ? 'grew' : '']);
    const names = {fds: 'targets', threads: 'threadNames'}[key];
    if (!names) return;
    if (rose) {
      for (const {kind, by, was, count} of growth(first[names], end[names])) grew.push(`${label}: ${kind} +${by} (${was} -> ${count})`);
    }
    for (const s of group) {
      if (s[key] !== first[key]) moments.push(`${seconds(s.t)}: ${key} ${s[key]} (${difference(first[names], s[names]).join(', ')})`);
    }
  };
  const up = after.filter((s) => s.agent === 'up');
  const down = after.filter((s) => s.agent === 'down');
  compare('open descriptors, agent running', 'fds', up);
  compare('open descriptors, agent down', 'fds', down);
  compare('threads', 'threads', after);
  const base = after[0];
  const rssChange = (100 * (last.rss - base.rss)) / base.rss;
  const rssWithin = after.every((s) => Math.abs(s.rss - base.rss) <= base.rss * 0.05);
  const rssValues = after.map((s) => s.rss);
  rows.push(['RSS', mib(base.rss), mib(last.rss), `${(Math.min(...rssValues) / 1024).toFixed(1)}-${mib(Math.max(...rssValues))}`,
    `within 5 %: ${yes(rssWithin)}`, yes(rssWithin)]);
  compare('processes of its tree, agent running', 'processes', up, false);
  compare('processes of its tree, agent down', 'processes', down, false);

  console.log(`\n${machineLine()}`);
  console.log(`the shell from the end of the first minute (${seconds(base.t)}) to the end (${seconds(last.t)}), ` +
    `${after.length} samples; goal: no growth after the first minute\n`);
  console.log(table(['', 'first minute', 'end', 'range', 'stayed flat', 'no growth'], rows));
  console.log(`RSS at the end: ${rssChange >= 0 ? '+' : ''}${rssChange.toFixed(1)} % against the first minute`);
  if (moments.length > 0) console.log(`off the first minute's value, against it:\n  ${moments.join('\n  ')}`);
  if (grew.length > 0) console.log(`grew: ${grew.join('; ')}`);

  const starts = countLines(agentText, agentStarted);
  const restartedLines = countLines(shellLog, shellLines.agentRestarted);
  const silentLines = countLines(shellLog, shellLines.silentPort);
  const crashLines = countLines(shellLog, shellLines.pageCrashed);
  console.log(`\ndevice agent: ${agent.rounds} rounds every ${options['agent-every']} s, ${agent.killed} killed, ` +
    `${agent.none} found none running (restart back-off)`);
  console.log(`  agent.log: ${starts} starts (${Math.max(starts - 1, 0)} restarts); ${result.agentSeen} agent processes seen`);
  console.log(`  shell: "till service restarted" ${restartedLines} times, ` +
    `"no proven agent runs: back to the splash" ${silentLines} times`);
  console.log(`page process: ${page.rounds} rounds every ${options['page-every']} s, ${page.killed} killed, ` +
    `${page.none} found none settled`);
  console.log(`  shell: "page process ended (it crashed): loading it again" ${crashLines} times for ${page.killed} kills`);
  const back = page.kills.filter((kill) => kill.back !== undefined);
  const times = page.kills.map((kill) => (kill.back === undefined ? 'not back by the end' : seconds(kill.back)));
  console.log(`  till screen painted again after ${back.length} of ${page.killed} kills${times.length ? `: ${times.join(', ')}` : ''}`);

  const ok = noGrowth && rssWithin && crashLines === page.killed && back.length === page.killed;
  const recovered = page.killed > 0 ? ', every page kill recovered' : '';
  console.log(`\n${ok ? `no growth after the first minute${recovered}` : 'NOT MET: see above'}`);
  return ok;
}

async function main() {
  const parsed = parseArgs(process.argv.slice(2), defaults);
  if (parsed.help) {
    process.stdout.write('usage: node bench/soak_bench.mjs [LARKO] [--duration S] [--agent-every S] ' +
      '[--page-every S] [--sample-every S] [--timeout S]\n');
    return 0;
  }
  const {options, positional} = parsed;
  for (const name of ['duration', 'agent-every', 'page-every', 'sample-every', 'timeout']) {
    if (!(options[name] > 0)) throw new Error(`--${name} must be above 0`);
  }
  const larko = resolve(positional[0] ?? process.env.LARKO_BINARY ?? join(root, 'build', 'larko'));
  process.env.LARKO_BINARY = larko;
  harness = await import(join(root, 'tests', 'e2e', 'harness.mjs'));
  const result = await soak(larko, options);
  return report(result, options) ? 0 : 1;
}

let status = 1;
try {
  status = await main();
} catch (error) {
  process.stderr.write(`soak_bench: ${error.stack ?? error}\n`);
} finally {
  await closeAll();
}
process.exit(status);
