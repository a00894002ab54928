#!/usr/bin/env node
// A page with no rights floods the shell with calls; the shell's memory and
// the till screen's own calls meanwhile.
//
//   node bench/flood_bench.mjs [LARKO] [--duration 60] [--size-kib 60] [--burst 32]
//        [--call-every 250] [--sample-every 1000]
//
// The shell (LARKO, else LARKO_BINARY, else build/larko) runs through
// WebDriver with the reference device agent and a till configuration in an
// isolated desktop. Once the till screen shows, it opens the customer window
// on a page of a server of the bench's own, which sends calls of `size-kib`
// KiB as fast as it can for `duration` seconds: `burst` at a time through
// window.larkoShell.invoke and as many again as raw bridge events, as a page
// can, then the next burst as soon as the page's event loop comes round
// (a page that never lets it come round is ended by the shell as frozen).
// Meanwhile, every `call-every` ms, the till screen makes one guarded call
// (update_status), timed in the page itself, and every `sample-every` ms the
// shell's VmRSS is read. Goals: the shell's RSS within 20 MiB of its start,
// and every till-screen call answered within 200 ms throughout.
// LARKO_KEEP_E2E=1 keeps the desktop's folder, logs included.
import {createServer} from 'node:http';
import {readFileSync} from 'node:fs';
import {join, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';

const root = resolve(fileURLToPath(import.meta.url), '..', '..');

function parseArgs(argv) {
  const options = {duration: 60, 'size-kib': 60, burst: 32, 'call-every': 250, 'sample-every': 1000};
  let larko;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i].startsWith('--')) options[argv[i].slice(2)] = Number(argv[++i]);
    else larko = argv[i];
  }
  return {larko, options};
}

const {larko, options} = parseArgs(process.argv.slice(2));
process.env.LARKO_BINARY = resolve(larko ?? process.env.LARKO_BINARY ?? join(root, 'build', 'larko'));
const harness = await import(join(root, 'tests', 'e2e', 'harness.mjs'));

const rssKib = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

// The flooding page: counts what its calls got and reports it when asked.
function floodServer() {
  const page = `<!doctype html><title>Customer display</title><script>
    const size = ${options['size-kib']} * 1024, burst = ${options.burst}, until = Date.now() + ${options.duration * 1000};
    const pad = 'x'.repeat(size - 100);
    const counts = {sent: 0, raw: 0, refused: 0, ok: 0, other: {}};
    const note = (answer) => {
      if (answer[0] === 'ok') counts.ok += 1;
      else if (/ is not allowed on this page$/.test(answer[1])) counts.refused += 1;
      else counts.other[answer[1]] = (counts.other[answer[1]] ?? 0) + 1;
    };
    document.addEventListener('larko-shell-reply', () => {});
    const round = async () => {
      const calls = [];
      for (let i = 0; i < burst; i++) {
        counts.sent += 1;
        counts.raw += 1;
        calls.push(window.larkoShell.invoke('customer_display', {on: false, pad})
          .then((v) => note(['ok', v]), (e) => note(['err', e])));
        const detail = JSON.stringify({id: 1e9 + counts.raw, command: 'restart_app', args: {pad}});
        document.dispatchEvent(new CustomEvent('larko-shell-call', {detail}));
      }
      await Promise.all(calls);
    };
    (async () => {
      // A macrotask between bursts keeps the page answering the shell's
      // watchdog, which would otherwise end it as frozen after 10 s.
      while (Date.now() < until) {
        await round();
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
      await fetch('/report', {method: 'POST', body: JSON.stringify(counts)});
    })();
  </script>`;
  let report;
  const reported = new Promise((resolve) => (report = resolve));
  const server = createServer((req, res) => {
    if (req.url === '/report') {
      let body = '';
      req.on('data', (chunk) => (body += chunk));
      req.on('end', () => {
        report(JSON.parse(body));
        res.writeHead(204).end();
      });
      return;
    }
    res.writeHead(200, {'content-type': 'text/html'});
    res.end(page);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () =>
    resolve({server, reported, url: `http://127.0.0.1:${server.address().port}/customer-display`})));
}

const desktop = await harness.Desktop.create();
const flood = await floodServer();
try {
  const port = await harness.freePort();
  const {driver} = await harness.startTill(desktop, port);
  const [shell] = await harness.shellPids(desktop);
  // A guarded call of the till screen, timed where the page makes it.
  const timedCall = () => driver.executeAsync(`const done = arguments[arguments.length - 1];
    const start = performance.now();
    window.larkoShell.invoke('update_status').then(
      () => done(['ok', performance.now() - start]), (e) => done(['err', String(e)]));`);
  for (let i = 0; i < 5; i++) await timedCall();  // warm up
  const rssStart = rssKib(shell);

  const answer = await driver.invoke('customer_display', {on: true, url: flood.url});
  if (answer[0] !== 'ok') throw new Error(`the customer window did not open: ${answer[1]}`);
  const started = Date.now();
  const latencies = [];
  const failures = [];
  const rss = [];
  let nextSample = started;
  while (Date.now() - started < options.duration * 1000) {
    if (Date.now() >= nextSample) {
      rss.push(rssKib(shell));
      nextSample += options['sample-every'];
    }
    const [kind, value] = await timedCall();
    if (kind === 'ok') latencies.push(value);
    else failures.push(value);
    await harness.sleep(options['call-every']);
  }
  const counts = await Promise.race([flood.reported, harness.sleep(30000).then(() => null)]);
  rss.push(rssKib(shell));
  const alive = (await harness.shellPids(desktop)).length === 1;

  const sorted = [...latencies].sort((a, b) => a - b);
  const mib = (kib) => (kib / 1024).toFixed(1);
  const growth = Math.max(...rss) - rssStart;
  console.log(`flood: ${options.duration} s of ${options['size-kib']} KiB calls from a page without rights`);
  console.log(`  calls through invoke ${counts?.sent ?? '?'} (refused by the page's own bridge ` +
    `${counts?.refused ?? '?'}, answered ok ${counts?.ok ?? '?'}, other answers ${JSON.stringify(counts?.other ?? {})}), ` +
    `raw bridge events ${counts?.raw ?? '?'}`);
  console.log(`  shell RSS: start ${mib(rssStart)} MiB, end ${mib(rss.at(-1))} MiB, highest ${mib(Math.max(...rss))} MiB ` +
    `(+${mib(growth)} MiB; goal within 20 MiB)`);
  console.log(`  till screen calls: ${latencies.length} ok, ${failures.length} failed; ` +
    `median ${quantile(sorted, 0.5)?.toFixed(1)} ms, p99 ${quantile(sorted, 0.99)?.toFixed(1)} ms, ` +
    `highest ${sorted.at(-1)?.toFixed(1)} ms (goal: all within 200 ms)`);
  console.log(`  the shell ${alive ? 'stayed up' : 'DID NOT stay up'}`);
  if (failures.length) console.log(`  failures: ${[...new Set(failures)].join('; ')}`);
} finally {
  flood.server.closeAllConnections?.();
  flood.server.close();
  await desktop.close();
}
