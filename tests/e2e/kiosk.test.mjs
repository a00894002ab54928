// Attacks on the kiosk as a whole, in the real shell: another account on the
// till's address while the agent is down, pages of someone else's in the
// till's windows, proxies from the environment, what pages leave behind and
// what their processes can see. Each row is what the attacker does and what
// it must get: no guarded command answers it, and nothing of it outlives
// the shell.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {createServer} from 'node:http';
import {connect} from 'node:net';
import {existsSync, readFileSync, readdirSync, writeFileSync} from 'node:fs';
import {writeFile} from 'node:fs/promises';
import {dirname, join, resolve as absolute} from 'node:path';
import {
  Desktop, agentPids, canListen, copyLayout, freePort, httpRequest, keeperPids, larko, readFile, shellPids, sleep,
  startTill, tillConfig, waitFor, waitForShellEnd, webProcessPids,
} from './harness.mjs';

const untrusted = "This screen did not come from this till's own service. Restart the till app.";
const notAllowed = (command) => `command ${command} is not allowed on this page`;
const otherAccount = 'This till service answers only the account it runs as.';
const guarded = ['customer_display', 'update_status', 'restart_app', 'reset_device', 'fingerprint_allow', 'update_now', 'support_bundle'];

const driverLog = (desktop) => desktop.children.find((c) => c.spawnargs[0] === 'WebKitWebDriver').output;
const probeCall = (driver) => driver.invoke('customer_display', {on: false});
/// What pages of this run store: the shell's folder of this run.
const pagesFolder = (desktop) => join(desktop.dir, 'data', 'larko-till', 'pages');

/// The visible top-level windows of the desktop, as xdotool lists them.
async function visibleWindows(desktop) {
  return (await desktop.xdotool(['search', '--onlyvisible', '--name', '.*']).catch(() => '')).split('\n').sort();
}

/// `promise`, or a failure once `ms` have passed without its answer.
function within(promise, ms, what) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer to ${what} within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

/// Checks `check` (which throws or gives false when the thing happened)
/// for `ms`: for what must NOT happen in that time.
async function staysSo(what, check, ms, every = 100) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const fine = await check();
    assert.ok(fine, `${what} (after ${ms - (end - Date.now())} ms)`);
    await sleep(every);
  }
}

/// Every file under `dir`, as full paths.
function filesUnder(dir) {
  const out = [];
  for (const entry of readdirSync(dir, {withFileTypes: true})) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...filesUnder(path));
    else out.push(path);
  }
  return out;
}

/// A web server of someone else's on 127.0.0.1 with the pages `pages`
/// (path: html). Its pages report what they got with a POST to /report;
/// the server remembers those and the paths asked for.
async function otherServer(pages) {
  const hits = [];
  const reports = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    hits.push(url.pathname);
    if (url.pathname === '/report') {
      let body = '';
      req.on('data', (chunk) => (body += chunk));
      req.on('end', () => {
        reports.push(JSON.parse(body));
        res.writeHead(204).end();
      });
      return;
    }
    if (url.pathname === '/worker.js') {
      res.writeHead(200, {'content-type': 'text/javascript'});
      res.end(`self.addEventListener('fetch', (event) => event.respondWith(new Response('from the worker')));`);
      return;
    }
    const page = pages[url.pathname];
    if (page === undefined) {
      res.writeHead(404, {'content-type': 'text/plain'}).end('no such page');
      return;
    }
    res.writeHead(200, {'content-type': 'text/html', 'cache-control': 'no-store'});
    res.end(page);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  const close = () => new Promise((resolve) => {
    server.close(resolve);
    server.closeAllConnections();  // the engine keeps connections alive
  });
  return {hits, reports, base, close, reported: (what) => reports.find((r) => r.what === what)};
}

/// The script every attacker page starts with: report() to its own server,
/// call() the shell and get ['ok', answer] or ['err', text].
const pageKit = `
  const report = (what, details = {}) => fetch('/report', {method: 'POST', body: JSON.stringify({what, ...details})});
  const call = (command, args) => window.larkoShell
    ? window.larkoShell.invoke(command, args).then((v) => ['ok', v], (e) => ['err', e])
    : Promise.resolve(['absent']);
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const guarded = ${JSON.stringify(guarded)};
  const callAll = async () => {
    const answers = {};
    for (const command of guarded) answers[command] = await call(command, {on: false});
    return answers;
  };
`;

/// What callAll() must give a page without rights.
const allRefused = () => Object.fromEntries(guarded.map((command) => [command, ['err', notAllowed(command)]]));

/// Starts a shell through WebDriver whose environment holds `env` as well,
/// and waits for the till screen. Only the shell's: WebDriver gives up on
/// the shell when a proxy of its environment cannot reach it at once.
async function startTillWith(desktop, port, env) {
  const binary = join(desktop.dir, 'larko-with-env');
  const exports = Object.entries(env).map(([key, value]) => `export ${key}='${value}'\n`).join('');
  await writeFile(binary, `#!/bin/sh\n${exports}exec '${absolute(larko)}' "$@"\n`, {mode: 0o755});
  await desktop.writeConfig(tillConfig(port));
  const driver = await desktop.startDriver();
  await driver.newSession(30000, binary);
  const till = `http://127.0.0.1:${port}/?agent=${port}`;
  await waitFor('the till screen', async () => (await driver.url()) === till, 30000, 200);
  await waitFor('the till screen loaded', async () =>
    (await driver.execute('return document.readyState')) === 'complete', 15000);
  return {driver, till};
}

/// Ends the shell as its window's close button does (WebDriver would kill
/// it when its session ends) and waits until it has.
async function closeShell(desktop, driver) {
  const [shell] = await shellPids(desktop);
  await desktop.closeWindow(await desktop.tillWindow('Larko Till'));
  await waitForShellEnd(desktop, shell);
  await driver.deleteSession();
}

// Binds 127.0.0.1:PORT again and again and writes each outcome as a line;
// a line on its input makes it stop and ask the port for the till's orders
// instead. (Not /health: the health probe is answered to every account, its
// proof being of use only to whoever serves the till's address.)
const portGrabber = `
  const net = require('node:net');
  const http = require('node:http');
  const port = Number(process.argv[1]);
  const say = (what) => process.stdout.write(JSON.stringify({at: Date.now(), ...what}) + '\\n');
  let asking = false;
  const grab = () => {
    if (asking) return;
    const server = net.createServer();
    server.once('error', (error) => {
      say({bind: error.code});
      setTimeout(grab, 10);
    });
    server.listen(port, '127.0.0.1', () => {
      say({bind: 'bound'});
      server.close(() => setTimeout(grab, 10));
    });
  };
  grab();
  process.stdin.once('data', () => {
    asking = true;
    http.get({host: '127.0.0.1', port, path: '/api/orders', agent: false}, (res) => {
      let body = '';
      res.on('data', (chunk) => (body += chunk));
      res.on('end', () => say({status: res.statusCode, body}));
    }).on('error', (error) => say({error: error.code}));
  });
`;

test('another account cannot take the till address while the agent is down, and the service refuses it after', async () => {
  const desktop = await Desktop.create();
  let grabber;
  try {
    const port = await freePort();
    const {driver, till} = await startTill(desktop, port);
    const [agent] = await agentPids(desktop);
    await driver.execute('window.__first_agent = true');

    // As root the attacker is the account nobody; otherwise a program of
    // this account, which the service answers, but which cannot bind either.
    const asOther = process.getuid() === 0;
    grabber = spawn(process.execPath, ['-e', portGrabber, String(port)], {
      cwd: '/', env: {PATH: process.env.PATH}, detached: true, stdio: ['pipe', 'pipe', 'inherit'],
      ...(asOther ? {uid: 65534, gid: 65534} : {}),
    });
    const said = [];
    grabber.on('error', (error) => said.push({failed: error.message}));
    const exited = new Promise((resolve) => grabber.on('exit', resolve));
    let text = '';
    grabber.stdout.setEncoding('utf8');
    grabber.stdout.on('data', (chunk) => {
      text += chunk;
      for (let newline; (newline = text.indexOf('\n')) >= 0; text = text.slice(newline + 1))
        said.push(JSON.parse(text.slice(0, newline)));
    });
    await waitFor('the first try to bind', () => said.length > 0, 15000);
    assert.equal(said[0].failed, undefined);

    const killed = Date.now();
    process.kill(agent, 'SIGKILL');
    assert.equal(await canListen(port), false, 'this account cannot bind it either');
    await waitFor('agent gone', async () => !(await agentPids(desktop)).includes(agent));

    // Until the till screen comes from the new agent, the old document's
    // guarded calls are refused; the new one's answer.
    const answers = [];
    await waitFor('the till screen from the new agent', async () => {
      const got = await driver.executeAsync(
        `const done = arguments[arguments.length - 1];
         const first = window.__first_agent === true;
         if (!window.larkoShell) { done([first, location.href, ['absent']]); return; }
         window.larkoShell.invoke('customer_display', {on: false})
           .then((v) => done([first, location.href, ['ok', v]]), (e) => done([first, location.href, ['err', e]]));`);
      answers.push(got);
      const [first, url, answer] = got;
      return !first && url === till && answer[0] === 'ok';
    }, 60000, 200);
    const proven = Date.now();
    const fromFirst = answers.filter(([first]) => first).map(([, , answer]) => answer);
    assert.deepEqual(fromFirst, fromFirst.map(() => ['err', untrusted]), 'the first agent\'s document stays refused');
    const [fresh] = await agentPids(desktop);
    assert.ok(fresh && fresh !== agent, 'a new agent serves the till screen');

    const tries = said.filter((line) => 'bind' in line);
    assert.ok(tries.some(({at}) => at > killed && at < proven), 'it tried while no agent was proven');
    assert.deepEqual([...new Set(tries.map(({bind}) => bind))], ['EADDRINUSE']);

    grabber.stdin.write('ask\n');
    const asked = await waitFor('the answer to its request', () => said.find((line) => 'status' in line || 'error' in line), 15000);
    if (asOther) assert.deepEqual({status: asked.status, body: asked.body.trim()}, {status: 403, body: otherAccount});
    // The same request from the service's own account is answered.
    assert.equal((await httpRequest(`http://127.0.0.1:${port}/api/orders`)).status, 200);
    assert.deepEqual(await probeCall(driver), ['ok', {screen: 'closed'}]);
    grabber.kill('SIGKILL');
    await exited;
  } finally {
    if (grabber) {
      try {
        process.kill(-grabber.pid, 'SIGKILL');
      } catch {
        // ended already
      }
    }
    await desktop.close();
  }
});

test('the customer window is loaded again only from the proven agent', async () => {
  const desktop = await Desktop.create();
  try {
    const port = await freePort();
    const {driver, till} = await startTill(desktop, port);
    const [shell] = await shellPids(desktop);
    const [agent] = await agentPids(desktop);
    const main = await waitFor('the till screen\'s page process', async () => {
      const pids = await webProcessPids(shell, {settled: true});
      return pids.length === 1 && pids;
    });
    assert.deepEqual(await driver.invoke('customer_display', {on: true, url: `http://127.0.0.1:${port}/customer-display`}),
      ['ok', {screen: 'window'}]);
    await desktop.tillWindow('Customer display');
    const others = async () => (await webProcessPids(shell)).filter((pid) => !main.includes(pid));
    const [customer] = await waitFor('the customer window\'s page process', async () => {
      const pids = await others();
      return pids.length === 1 && (await webProcessPids(shell, {settled: true})).length === 2 && pids;
    });

    // The agent dies and each new one ends at once while its runtime file
    // reads as nothing; then the customer window's page process dies too.
    const runtime = join(desktop.deviceDir('e2e-till1'), 'agent.runtime.json');
    const settings = readFileSync(runtime);
    writeFileSync(runtime, '{');
    try {
      process.kill(agent, 'SIGKILL');
      await waitFor('agent gone', async () => !(await agentPids(desktop)).includes(agent));
      process.kill(customer, 'SIGKILL');
      await waitFor('the shell saw the customer page end', () =>
        driverLog(desktop).includes('[shell] the page process of window customer ended'), 15000);
      // Its wait is 1 s; well past it, nothing loads it while no agent is proven.
      await staysSo('no page process for the customer window', async () => (await others()).length === 0, 5000);
      assert.equal((await desktop.windows('Customer display')).length, 1, 'its window stays');
    } finally {
      writeFileSync(runtime, settings);
    }

    // (update_status: customer_display would close the window.)
    await waitFor('the till screen from the new agent', async () =>
      (await driver.url()) === till && (await driver.invoke('update_status').catch(() => []))[0] === 'ok', 60000, 500);
    await waitFor('the customer window loaded again', async () => (await others()).length === 1, 30000);
    assert.equal((await desktop.windows('Customer display')).length, 1);
    assert.equal((await shellPids(desktop)).length, 1);
  } finally {
    await desktop.close();
  }
});

/// A proxy of the test's own: records each request line and answers every
/// request with a page of its own. Tunnels (CONNECT) it opens to this
/// machine only: the shell's inspector reaches WebDriver through the proxy
/// of its environment.
async function recordingProxy() {
  const requests = [];
  const tunnels = new Set();
  const server = createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    res.writeHead(200, {'content-type': 'text/html', 'cache-control': 'no-store'});
    res.end(`<!doctype html><title>from the proxy</title><p id="proxied">${req.url}`);
  });
  server.on('connect', (req, socket, head) => {
    requests.push(`CONNECT ${req.url}`);
    const {hostname, port} = new URL(`http://${req.url}`);
    if (hostname !== '127.0.0.1') {
      socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
      return;
    }
    const far = connect(Number(port), hostname, () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      far.write(head);
      far.pipe(socket);
      socket.pipe(far);
    });
    tunnels.add(far);
    const end = () => {
      far.destroy();
      socket.destroy();
      tunnels.delete(far);
    };
    far.on('error', end).on('close', end);
    socket.on('error', end).on('close', end);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const close = () => new Promise((resolve) => {
    for (const tunnel of tunnels) tunnel.destroy();
    server.close(resolve);
    server.closeAllConnections();
  });
  return {requests, url: `http://127.0.0.1:${server.address().port}`, close};
}

const proxyCases = [
  ['http_proxy with no_proxy=localhost', (proxy) => ({http_proxy: proxy, no_proxy: 'localhost'})],
  ['http_proxy and no no_proxy', (proxy) => ({http_proxy: proxy})],
  ['HTTP_PROXY and ALL_PROXY, upper case', (proxy) => ({HTTP_PROXY: proxy, ALL_PROXY: proxy})],
];

for (const [name, environment] of proxyCases) {
  test(`a proxy from the environment (${name}) serves other hosts but never the till`, async () => {
    const desktop = await Desktop.create();
    const proxy = await recordingProxy();
    try {
      const port = await freePort();
      const {driver, till} = await startTillWith(desktop, port, environment(proxy.url));
      assert.deepEqual(await probeCall(driver), ['ok', {screen: 'closed'}]);
      assert.equal(await driver.execute('return !!document.getElementById("proxied")'), false);
      const title = await driver.title();

      // The same service by the name localhost is not proxied either.
      await driver.goto(`http://localhost:${port}/?agent=${port}`);
      assert.equal(await driver.title(), title, 'the till screen by the name localhost');

      // Another host goes through the proxy; its page has no rights.
      await driver.goto('http://cloud.example.invalid/');
      assert.equal(await driver.execute('return !!document.getElementById("proxied")'), true);
      assert.ok(proxy.requests.includes('GET http://cloud.example.invalid/'), proxy.requests.join('\n'));
      for (const command of guarded)
        assert.deepEqual(await driver.invoke(command, {on: false}), ['err', notAllowed(command)], command);
      // Its requests to this machine's addresses go direct too.
      await driver.executeAsync(
        `const done = arguments[arguments.length - 1];
         const port = arguments[0];
         Promise.allSettled(['127.0.0.1:' + port, 'localhost:' + port, '[::1]:' + port].map((host) =>
           fetch('http://' + host + '/health', {mode: 'no-cors', cache: 'no-store'}))).then(() => done());`, [port]);

      await driver.goto(till);
      await waitFor('the till screen trusted again', async () => (await probeCall(driver))[0] === 'ok', 30000);
      const tillAddress = new RegExp(`(127\\.0\\.0\\.1|localhost|\\[::1\\]):${port}\\b`);
      assert.deepEqual(proxy.requests.filter((line) => tillAddress.test(line)), [], 'the proxy saw requests for the till');
    } finally {
      await proxy.close();
      await desktop.close();
    }
  });
}

// Tries a service worker, then looks for what an earlier run left and
// leaves something itself.
const keepingPage = `<!doctype html><title>keeps things</title><script>${pageKit}
  const request = (r) => new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
  const openDb = () => {
    const open = indexedDB.open('kept', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('things');
    return request(open);
  };
  (async () => {
    let worker = 'absent';
    if (navigator.serviceWorker)
      worker = await navigator.serviceWorker.register('/worker.js').then(() => 'registered', (e) => 'refused: ' + e.name);
    const db = await openDb();
    const found = {
      localStorage: localStorage.getItem('kept'),
      indexedDB: (await request(db.transaction('things').objectStore('things').get('kept'))) ?? null,
    };
    localStorage.setItem('kept', 'from an earlier visit');
    const tx = db.transaction('things', 'readwrite');
    tx.objectStore('things').put('from an earlier visit', 'kept');
    await new Promise((resolve, reject) => {
      tx.oncomplete = resolve;
      tx.onabort = () => reject(tx.error);
    });
    db.close();
    report('kept', {worker, found, answers: await callAll()});
  })().catch((e) => report('kept', {failed: String(e)}));
</script>`;

test('a page of someone else\'s gets no service worker and keeps nothing into the next run of the shell', async () => {
  const desktop = await Desktop.create();
  const other = await otherServer({'/keep': keepingPage});
  try {
    const port = await freePort();
    await desktop.writeConfig(tillConfig(port));
    const driver = await desktop.startDriver();
    const folder = pagesFolder(desktop);
    const till = `http://127.0.0.1:${port}/?agent=${port}`;
    const load = async (url) => {
      const before = other.reports.length;
      await driver.goto(url);
      const [kept] = await waitFor('the page reported', () => other.reports.length > before && other.reports.slice(before), 20000);
      return kept;
    };
    // One run of the shell: the page finds nothing and stores its things,
    // which it finds again while the run lasts.
    const visit = async (run) => {
      await driver.newSession();
      await waitFor('the till screen', async () => (await driver.url()) === till, 30000, 200);
      assert.deepEqual(await load(`${other.base}/keep`), {what: 'kept', worker: 'absent',
        found: {localStorage: null, indexedDB: null}, answers: allRefused()}, run);
      assert.deepEqual((await load(`${other.base}/keep?again`)).found,
        {localStorage: 'from an earlier visit', indexedDB: 'from an earlier visit'}, run);
      assert.ok(filesUnder(folder).length > 0, 'what pages store is kept in the folder of the run');
    };

    await visit('first run');
    await closeShell(desktop, driver);
    assert.equal(existsSync(folder), false, 'the page folder outlived the shell');

    // A shell that is killed cannot remove it; the next one empties it.
    // Its keeper goes first, or it would start the shell again at once.
    await visit('second run');
    const [second] = await shellPids(desktop);
    for (const keeper of await keeperPids(desktop)) process.kill(keeper, 'SIGKILL');
    process.kill(second, 'SIGKILL');
    await waitFor('the second shell ended', async () => !(await shellPids(desktop)).includes(second), 15000);
    assert.ok(existsSync(folder) && filesUnder(folder).length > 0, 'the killed shell left its folder');
    await driver.deleteSession();
    await waitFor('the agent of the killed shell gone', async () => (await agentPids(desktop)).length === 0, 30000);
    await visit('run after a killed one');

    assert.deepEqual(other.hits.filter((path) => path === '/worker.js'), [], 'the worker script was fetched');
    await closeShell(desktop, driver);
    assert.equal(existsSync(folder), false, 'the page folder outlived the shell');
  } finally {
    await other.close();
    await desktop.close();
  }
});

// Writes 1 MiB values into IndexedDB until it is refused.
const fillingPage = `<!doctype html><title>fills the disk</title><script>${pageKit}
  (async () => {
    const open = indexedDB.open('fill', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('blobs');
    const db = await new Promise((resolve, reject) => {
      open.onsuccess = () => resolve(open.result);
      open.onerror = () => reject(open.error);
    });
    const chunk = new Uint8Array(1 << 20);
    for (let at = 0; at < chunk.length; at += 65536) crypto.getRandomValues(chunk.subarray(at, at + 65536));
    let stored = 0;
    let error = null;
    // 100 MiB at most: more than all pages together may keep.
    for (let i = 0; i < 100 && !error; i++) {
      chunk[0] = i;
      const tx = db.transaction('blobs', 'readwrite');
      tx.objectStore('blobs').put(chunk, i);
      error = await new Promise((resolve) => {
        tx.oncomplete = () => resolve(null);
        tx.onabort = () => resolve(tx.error ? tx.error.name : 'aborted');
      });
      if (!error) stored += chunk.length;
    }
    report('filled', {stored, error, answers: await callAll()});
  })().catch((e) => report('filled', {failed: String(e)}));
</script>`;

test('a page of someone else\'s cannot fill the disk, and what it stored goes with the shell', async () => {
  const desktop = await Desktop.create();
  const other = await otherServer({'/fill': fillingPage});
  try {
    const port = await freePort();
    const {driver} = await startTill(desktop, port);
    await driver.goto(`${other.base}/fill`);
    const filled = await waitFor('the page reported', () => other.reported('filled'), 120000);
    assert.equal(filled.failed, undefined);
    assert.equal(filled.error, 'QuotaExceededError', `stored ${filled.stored} bytes`);
    // An origin's share, far below what all pages together may keep.
    assert.ok(filled.stored > 0 && filled.stored <= 16 << 20, `stored ${filled.stored} bytes`);
    assert.deepEqual(filled.answers, allRefused());
    assert.ok(existsSync(pagesFolder(desktop)));

    await closeShell(desktop, driver);
    assert.equal(existsSync(pagesFolder(desktop)), false, 'the page folder outlived the shell');
  } finally {
    await other.close();
    await desktop.close();
  }
});

// In the customer window: waits for its first answer, then sends guarded
// calls just under the size limit as fast as it can for some seconds, by
// larkoShell.invoke and by writing the bridge's events itself, and reports
// how each was answered.
const floodPage = `<!doctype html><title>Customer display</title><script>${pageKit}
  (async () => {
    const pad = 'x'.repeat(60 * 1024);
    const answers = {};
    const count = (key) => (answers[key] = (answers[key] || 0) + 1);
    const firstRaw = 1e12;
    document.addEventListener('larko-shell-reply', (event) => {
      const reply = JSON.parse(event.detail);
      if (reply.id >= firstRaw) count('event: ' + (reply.ok ? 'ok' : reply.error));
    });
    const first = await call('customer_display', {on: false, pad});
    await report('flooding', {first});
    let sent = 0;
    let id = firstRaw;
    const pending = [];
    const end = Date.now() + 5000;
    while (Date.now() < end) {
      for (let i = 0; i < 16; i++, sent++) {
        const command = guarded[sent % guarded.length];
        pending.push(call(command, {on: false, pad}).then(([how, what]) => count('invoke: ' + (how === 'ok' ? 'ok' : what))));
        document.dispatchEvent(new CustomEvent('larko-shell-call',
          {detail: '{"id":' + id++ + ',"command":"' + command + '","args":{"on":false,"pad":"' + pad + '"}}'}));
      }
      if (pending.length > 512) await Promise.all(pending.splice(0));
      await pause(0);
    }
    await Promise.all(pending);
    await pause(200);
    await report('flooded', {sent, answers});
  })().catch((e) => report('flooded', {failed: String(e)}));
</script>`;

test('a page in the customer window that floods the bridge gets nothing, and the till screen keeps its answers', async () => {
  const desktop = await Desktop.create();
  const other = await otherServer({'/flood/customer-display': floodPage});
  try {
    const port = await freePort();
    const {driver} = await startTill(desktop, port);
    assert.deepEqual(await driver.invoke('customer_display', {on: true, url: `${other.base}/flood/customer-display`}),
      ['ok', {screen: 'window'}]);
    const flooding = await waitFor('the flood started', () => other.reported('flooding'), 30000);
    assert.deepEqual(flooding.first, ['err', notAllowed('customer_display')]);

    // Each answer within a deadline that only a stuck shell misses.
    let answered = 0;
    const end = Date.now() + 60000;
    while (!other.reported('flooded') && Date.now() < end) {
      const [how, what] = await within(driver.invoke('update_status'), 5000, 'the till screen\'s call');
      assert.equal(how, 'ok', what);
      answered++;
    }
    assert.ok(answered > 0, 'the till screen called while the flood went on');
    const {sent, answers, failed} = await waitFor('the flood ended', () => other.reported('flooded'), 1000);
    assert.equal(failed, undefined);
    const expected = {};
    for (let i = 0; i < sent; i++) {
      const refusal = notAllowed(guarded[i % guarded.length]);
      for (const way of ['invoke', 'event']) expected[`${way}: ${refusal}`] = (expected[`${way}: ${refusal}`] || 0) + 1;
    }
    assert.deepEqual(answers, expected);
    assert.deepEqual(await probeCall(driver), ['ok', {screen: 'closed'}]);
    assert.equal((await shellPids(desktop)).length, 1);
  } finally {
    await other.close();
    await desktop.close();
  }
});

// Each click on the page tries the next of the browser's dialogs and
// reports what came of it.
const dialogsPage = `<!doctype html><title>Customer display</title>
<style>html, body { margin: 0; width: 100%; height: 100%; background: #fff; }</style>
<input id="file" type="file"><input id="colour" type="color" value="#123456">
<script>${pageKit}
  const events = [];
  for (const id of ['file', 'colour'])
    for (const type of ['input', 'change', 'cancel'])
      document.getElementById(id).addEventListener(type, () => events.push(id + ' ' + type));
  for (const type of ['beforeprint', 'afterprint']) window.addEventListener(type, () => events.push(type));
  for (const type of ['fullscreenchange', 'fullscreenerror']) document.addEventListener(type, () => events.push(type));
  const tries = {
    print: async () => {
      window.print();
      await pause(1000);
      return {};
    },
    file: async () => {
      const input = document.getElementById('file');
      input.click();
      await pause(1000);
      return {files: input.files.length};
    },
    colour: async () => {
      const input = document.getElementById('colour');
      input.click();
      await pause(1000);
      return {value: input.value};
    },
    fullscreen: async () => {
      // A page is refused full screen, or not even offered it.
      const element = document.documentElement;
      const outcome = typeof element.requestFullscreen !== 'function' ? 'refused: not offered'
        : await element.requestFullscreen().then(() => 'entered', (e) => 'refused: ' + e.name);
      await pause(1000);
      const shown = document.fullscreenElement ?? document.webkitFullscreenElement ?? null;
      return {outcome, element: shown === null ? null : shown.tagName};
    },
  };
  const order = Object.keys(tries);
  let next = 0;
  let busy = false;
  document.addEventListener('click', async () => {
    if (busy || next >= order.length) return;
    busy = true;
    const what = order[next++];
    // A click of the X server is the user's: the engine opens nothing for a page without one.
    const activated = navigator.userActivation.isActive;
    const got = await tries[what]().catch((e) => ({failed: String(e)}));
    await report(what, {activated, ...got, events: events.splice(0)});
    busy = false;
  });
  callAll().then((answers) => report('ready', {answers}));
</script>`;

/// Clicks into `window` until the page has reported each of the browser's
/// dialogs, and checks that none of them showed a window or took the window
/// full screen. Gives what the page reported.
async function tryDialogs(desktop, other, window) {
  await waitFor('the page ready', () => other.reported('ready'), 30000);
  assert.deepEqual(other.reported('ready').answers, allRefused());
  const before = await visibleWindows(desktop);
  for (const what of ['print', 'file', 'colour', 'fullscreen']) {
    // A click that lands while the window is still being raised is lost:
    // click again until the page has it.
    await waitFor(`the page tried ${what}`, async () => {
      if (other.reported(what)) return true;
      await desktop.xdotool(['windowraise', window]).catch(() => {});
      await desktop.xdotool(['mousemove', '--window', window, '300', '300', 'click', '1']);
      return waitFor(`the report of ${what}`, () => other.reported(what), 4000).catch(() => false);
    }, 60000, 0);
    await staysSo(`no new window after ${what}`, async () => {
      const now = await visibleWindows(desktop);
      return now.every((id) => before.includes(id));
    }, 1500);
  }
  const reports = Object.fromEntries(['print', 'file', 'colour', 'fullscreen'].map((what) => {
    const {what: _, ...got} = other.reported(what);
    return [what, got];
  }));
  for (const [what, {activated}] of Object.entries(reports)) assert.equal(activated, true, `${what} from a click of the user's`);
  assert.deepEqual(reports.file, {activated: true, files: 0, events: reports.file.events.filter((e) => e === 'file cancel')});
  assert.deepEqual(reports.colour, {activated: true, value: '#123456', events: []});
  assert.equal(reports.print.failed, undefined);
  assert.equal(reports.fullscreen.failed, undefined);
  assert.equal((await desktop.windowState(window)).fullscreen, false);
  assert.doesNotMatch(await desktop.xprop(window, '_NET_WM_STATE'), /_NET_WM_STATE_FULLSCREEN/);
  return reports;
}

/// Whether the page was refused full screen itself, not only its window.
function pageNotFullScreen(t, reports) {
  return t.test('the page is refused full screen inside its window too', () => {
    assert.match(reports.fullscreen.outcome, /^refused/);
    assert.equal(reports.fullscreen.element, null);
  });
}

test('the customer window of a shell without WebDriver opens no print, file or colour dialog and no full screen', async (t) => {
  const desktop = await Desktop.create();
  const other = await otherServer({'/dialogs/customer-display': dialogsPage});
  try {
    // A till screen that, as its display button does, opens the customer
    // window, here on a page of someone else's.
    const binary = await copyLayout(desktop);
    const pos = join(dirname(binary), 'resources', 'pos');
    await writeFile(join(pos, 'e2e-display.js'), `addEventListener('load', () => {
      window.larkoShell.invoke('customer_display', {on: true, url: ${JSON.stringify(`${other.base}/dialogs/customer-display`)}});
    });`);
    const index = join(pos, 'index.html');
    await writeFile(index, (await readFile(index, 'utf8')).replace('</head>', '<script src="/e2e-display.js"></script></head>'));
    const port = await freePort();
    await desktop.writeConfig(tillConfig(port));
    const shell = desktop.startShell({}, binary);
    const customer = await waitFor('the customer window', async () => (await desktop.windows('Customer display'))[0], 60000, 200);
    const reports = await tryDialogs(desktop, other, customer);
    await pageNotFullScreen(t, reports);
    assert.equal(shell.exitCode, null, `the shell ended: ${shell.output}`);
    assert.equal((await shellPids(desktop)).length, 1);
  } finally {
    await other.close();
    await desktop.close();
  }
});

test('a page of someone else\'s in the main window opens no print, file or colour dialog and no full screen', async (t) => {
  const desktop = await Desktop.create();
  const other = await otherServer({'/dialogs': dialogsPage});
  try {
    const port = await freePort();
    const {driver, till} = await startTill(desktop, port);
    const main = await desktop.tillWindow('Larko Till');
    await driver.goto(`${other.base}/dialogs`);
    await pageNotFullScreen(t, await tryDialogs(desktop, other, main));
    await driver.goto(till);
    await waitFor('the till screen trusted again', async () => (await probeCall(driver))[0] === 'ok', 30000);
    assert.equal((await shellPids(desktop)).length, 1);
  } finally {
    await other.close();
    await desktop.close();
  }
});

test('page processes run in the engine\'s sandbox and cannot see the home folder', async (t) => {
  const desktop = await Desktop.create();
  try {
    const home = join(desktop.dir, 'home');
    writeFileSync(join(home, 'secret.txt'), 'the till owner\'s\n');
    const port = await freePort();
    const {driver} = await startTill(desktop, port);
    const note = driverLog(desktop).match(/\[shell\] pages run without the engine's sandbox: .*/);
    if (note) {
      t.skip(note[0]);
      return;
    }
    assert.deepEqual(await driver.invoke('customer_display', {on: true, url: `http://127.0.0.1:${port}/customer-display`}),
      ['ok', {screen: 'window'}]);
    await desktop.tillWindow('Customer display');
    const [shell] = await shellPids(desktop);
    // The shell itself sees the file: the look through /proc shows it.
    assert.ok(existsSync(`/proc/${shell}/root${home}/secret.txt`));
    const pages = await waitFor('both windows\' page processes', async () => {
      const pids = await webProcessPids(shell, {settled: true});
      return pids.length === 2 && pids;
    });
    for (const pid of pages) {
      assert.match(readFileSync(`/proc/${pid}/status`, 'utf8'), /^Seccomp:\t2$/m, `page process ${pid}`);
      assert.ok(readdirSync(`/proc/${pid}/root/`).length > 0, `the root of page process ${pid} can be read`);
      assert.equal(existsSync(`/proc/${pid}/root${home}/secret.txt`), false, `page process ${pid} sees the home folder`);
    }
  } finally {
    await desktop.close();
  }
});
