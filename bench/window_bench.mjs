#!/usr/bin/env node
// Cold start and memory of the till window, next to the smallest GTK +
// WebKitGTK program (bench/plain_webview.c, with and without compositing), a
// plain WebKitGTK browser (surf) and Chromium in kiosk mode showing the same
// splash page.
//
//   cmake --build build --target plain_webview
//   node bench/window_bench.mjs [LARKO] [--runs 10] [--warmup 1] [--settle 3000]
//        [--programs larko,larko-composited,larko-till,plain,plain-nocomp,surf,chromium]
//        [--interval 10] [--timeout 30000] [--smaps DIR]
//
// "larko" decides on compositing as in the field (off without a graphics
// processor, as under Xvfb); "larko-composited" forces it on. "larko-till"
// runs with the reference device agent: after the splash it waits for the
// agent to listen and the till screen to load (`settle` + 5 s), and reports
// the tree with and without the agent's Node.js process.
//
// Each start gets a fresh isolated desktop (Xvfb 1600x1000, openbox, its own
// session bus and an empty home). The clock starts when the program is
// spawned and stops at the first look at the screen where the splash page's
// background colour fills every sampled row outside the middle band where
// the text sits: the page has painted across the whole full-screen window.
// All three run full screen and are timed by the same screen reader. Memory
// (RSS and PSS from /proc/<pid>/smaps_rollup) is read `settle` ms later, for
// the started process and for all of its processes together.
//
// The shell runs from a copy of the build layout without the Node.js
// runtime, with a kiosk configuration: it shows the splash page as on every
// start, while its device agent cannot start, so that the three programs
// hold the same page and nothing else (bench/agent_bench.mjs measures the
// device agent's part).
//
// Before the counted rounds each program starts `warmup` times uncounted,
// so that the one measured first does not alone pay for reading its
// libraries from disk: "cold" here means a new process with an empty
// profile, not an empty page cache.
//
// With --smaps DIR, each measured process's /proc/<pid>/smaps is kept as
// DIR/<program>-<run>-<name>-<pid>.smaps, to see which mappings hold memory.
import {copyFile, mkdir, readFile, writeFile} from 'node:fs/promises';
import {existsSync, readFileSync} from 'node:fs';
import {join} from 'node:path';
import {pathToFileURL} from 'node:url';
import {XScreen, backgroundRows, rgb, sampleRows} from './window_screen.mjs';
import {
  closeAll, copyLayout, freePort, larkoPath, machineLine, median, memoryOfTree, mib, ms, newDesktop, now, parseArgs,
  processesOf, root,
  sleep, startOn, table, temporaryDir, worst,
} from './window_session.mjs';

const background = rgb('#f6f5f2');
const defaults = {
  runs: 10, warmup: 1, settle: 3000, programs: 'larko,larko-composited,larko-till,plain,plain-nocomp,chromium',
  interval: 10, timeout: 30000, smaps: '',
};
const tillScreenLoad = 5000;

const chromiumFlags = [
  '--kiosk', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--no-sandbox', '--disable-gpu',
];

/// How each program is started on a desktop: command, arguments and extra
/// environment.
const programs = {
  async larko(desktop, setup) {
    // A port nothing answers on, as before the device agent has started.
    await desktop.writeConfig({device: 'bench-till1', port: await freePort(), role: 'till', kiosk: true});
    return [setup.layout.larko, []];
  },
  async 'larko-composited'(desktop, setup) {
    const [command, args] = await programs.larko(desktop, setup);
    return [command, args, {LARKO_COMPOSITING: 'on'}];
  },
  async 'larko-till'(desktop, setup) {
    await desktop.writeConfig({device: 'bench-till1', port: await freePort(), role: 'till', kiosk: true});
    return [setup.agentLayout.larko, []];
  },
  async plain(desktop, setup) {
    return [setup.plain, [setup.page]];
  },
  async 'plain-nocomp'(desktop, setup) {
    return [setup.plain, ['--no-compositing', setup.page]];
  },
  async surf(desktop, setup) {
    return ['surf', ['-F', setup.page]];
  },
  async chromium(desktop, setup) {
    return ['/usr/bin/chromium', [...chromiumFlags, `--user-data-dir=${join(desktop.dir, 'chromium-profile')}`, setup.page]];
  },
};

/// Looks at the screen every `interval` ms until every sampled pixel has
/// the background colour; gives the time of that look.
async function waitForSplash(screen, rows, child, options) {
  const end = now() + options.timeout;
  for (;;) {
    const look = await sampleRows(screen, rows, background);
    const at = now();
    if (look.matching === look.total) return at;
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`ended before the page showed (${child.exitCode ?? child.signalCode}): ${child.output.slice(-600)}`);
    }
    if (at > end) throw new Error(`the page did not fill the screen within ${options.timeout} ms`);
    await sleep(options.interval);
  }
}

/// Waits for the device agent to listen (its log says so), then for the till
/// screen to load from it.
async function tillScreenShown(desktop, options) {
  const log = join(desktop.deviceDir('bench-till1'), 'agent.log');
  const end = now() + options.timeout;
  while (!(await readFile(log, 'utf8').catch(() => '')).includes('till service for')) {
    if (now() > end) throw new Error('the device agent did not start');
    await sleep(100);
  }
  await sleep(tillScreenLoad);
  return now();
}

async function keepSmaps(dir, label, processes) {
  await mkdir(dir, {recursive: true});
  for (const {pid, name} of processes) {
    // Read at once: the fs/promises readFile of Node.js 18 stops after the
    // first page of a /proc file.
    let smaps = null;
    try {
      smaps = readFileSync(`/proc/${pid}/smaps`, 'utf8');
    } catch {
      // gone
    }
    if (smaps !== null) await writeFile(join(dir, `${label}-${name}-${pid}.smaps`), smaps);
  }
}

async function startOnce(name, setup, options, label = name) {
  const desktop = await newDesktop(setup.larkoBinary);
  let screen;
  try {
    const [command, args, extraEnv = {}] = await programs[name](desktop, setup);
    screen = await XScreen.open(desktop.display);
    const rows = backgroundRows(screen);
    const before = await sampleRows(screen, rows, background);
    if (before.matching === before.total) throw new Error('the empty screen already has the page colour');
    const started = now();
    const child = startOn(desktop, command, args, desktop.env(extraEnv));
    // The till screen soon covers the splash: no start time for it.
    const till = name === 'larko-till';
    const shown = till ? await tillScreenShown(desktop, options) : await waitForSplash(screen, rows, child, options);
    await sleep(options.settle);
    const memory = await memoryOfTree(desktop, child.pid);
    if (options.smaps) await keepSmaps(options.smaps, label, await processesOf(desktop, child.pid));
    return {start: till ? undefined : shown - started, ...memory};
  } finally {
    screen?.close();
    await desktop.close();
  }
}

async function main() {
  const parsed = parseArgs(process.argv.slice(2), defaults);
  if (parsed.help) {
    process.stdout.write(
      'usage: node bench/window_bench.mjs [LARKO] [--runs N] [--warmup N] [--settle MS] ' +
        '[--programs larko,surf,chromium] [--interval MS] [--timeout MS]\n');
    return 0;
  }
  const {options, positional} = parsed;
  const names = options.programs.split(',').filter(Boolean);
  for (const name of names) if (!programs[name]) throw new Error(`unknown program ${name}`);
  if (!(options.runs >= 1)) throw new Error('--runs must be at least 1');

  const larkoBinary = larkoPath(positional[0]);
  const plain = join(root, 'build', 'bench', 'plain_webview');
  if (names.some((name) => name.startsWith('plain')) && !existsSync(plain))
    throw new Error(`${plain} is missing: cmake --build build --target plain_webview`);
  const layout = await copyLayout(larkoBinary, {node: false});
  const agentLayout = await copyLayout(larkoBinary);
  const {dir: pageDir, remove: removePage} = await temporaryDir('larko-bench-page-');
  try {
    await copyFile(join(root, 'pages', 'index.html'), join(pageDir, 'index.html'));
    const setup = {larkoBinary, layout, agentLayout, plain, page: pathToFileURL(join(pageDir, 'index.html')).href};
    const machineBefore = machineLine();
    for (let round = 0; round < options.warmup; round += 1) {
      for (const name of names) {
        await startOnce(name, setup, options).catch((error) => {
          process.stderr.write(`warm-up ${name}: FAILED: ${error.message}\n`);
        });
      }
    }
    const results = Object.fromEntries(names.map((name) => [name, {runs: [], failures: []}]));
    for (let round = 0; round < options.runs; round += 1) {
      // Each round starts with another program, so none always goes first.
      for (let i = 0; i < names.length; i += 1) {
        const name = names[(round + i) % names.length];
        try {
          const result = await startOnce(name, setup, options, `${name}-${round + 1}`);
          results[name].runs.push(result);
          process.stderr.write(
            `run ${round + 1}/${options.runs} ${name}: ${result.start === undefined ? '-' : ms(result.start)}, ` +
              `tree PSS ${mib(result.tree.pss)} in ${result.tree.count} processes (${result.tree.names.join(', ')})\n`);
        } catch (error) {
          results[name].failures.push(error.message);
          process.stderr.write(`run ${round + 1}/${options.runs} ${name}: FAILED: ${error.message}\n`);
        }
      }
    }

    // The device agent's Node.js process, which only "larko-till" runs.
    const withoutAgent = (r) => r.tree.pss - (r.tree.pssByName.node ?? 0);
    const rows = names.map((name) => {
      const runs = results[name].runs;
      if (runs.length === 0) return [name, 0, '-', '-', '-', '-', '-', '-', '-', '-'];
      const of = (pick) => median(runs.map(pick));
      return [
        name, runs.length, ...(runs[0].start === undefined ? ['-', '-'] :
          [ms(of((r) => r.start)), ms(worst(runs.map((r) => r.start)))]),
        mib(of((r) => r.main.rss)), mib(of((r) => r.main.pss)), mib(of((r) => r.tree.rss)), mib(of((r) => r.tree.pss)),
        mib(of(withoutAgent)), of((r) => r.tree.count),
      ];
    });
    process.stdout.write(
      `\nCold start to the splash page painted full screen, and memory ${options.settle} ms later\n` +
        `(fresh desktop and empty home for every start; screen sampled every ${options.interval} ms)\n` +
        `machine: ${machineBefore} before, ${machineLine()} after\n\n`);
    process.stdout.write(table(
      ['program', 'runs', 'start median', 'start worst', 'RSS', 'PSS', 'tree RSS', 'tree PSS', 'without agent', 'processes'],
      rows) + '\n');
    process.stdout.write(
      '(memory: medians; tree = the process, its descendants and anything else started with its environment)\n');

    const medianOf = (name, pick) => (results[name]?.runs.length ? median(results[name].runs.map(pick)) : undefined);
    const medianStart = (name) => medianOf(name, (r) => r.start);
    const larko = medianStart('larko');
    if (larko !== undefined) {
      process.stdout.write('\n');
      for (const other of ['plain-nocomp', 'surf', 'chromium']) {
        const theirs = medianStart(other);
        if (theirs === undefined) continue;
        process.stdout.write(
          `larko vs ${other}: start ${ms(larko)} vs ${ms(theirs)} (${(theirs / larko).toFixed(2)}x), ` +
            `tree PSS ${mib(medianOf('larko', (r) => r.tree.pss))} vs ${mib(medianOf(other, (r) => r.tree.pss))}\n`);
      }
    }
    const till = medianOf('larko-till', withoutAgent);
    if (till !== undefined)
      process.stdout.write(`larko with its till screen, without the agent: ${mib(till)} (goal 200 MiB: ` +
        `${till <= 200 * 1024 ? 'met' : 'NOT met'})\n`);
    const failed = names.filter((name) => results[name].failures.length);
    for (const name of failed) {
      const {failures} = results[name];
      process.stdout.write(`${name}: ${failures.length} failed start(s); first: ${failures[0]}\n`);
    }
    return failed.length ? 1 : 0;
  } finally {
    await layout.remove();
    await agentLayout.remove();
    await removePage();
  }
}

let status = 1;
try {
  status = await main();
} catch (error) {
  process.stderr.write(`window_bench: ${error.message}\n`);
} finally {
  await closeAll();
}
process.exit(status);
