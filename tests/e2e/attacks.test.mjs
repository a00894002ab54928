// Pages that try to act as the till, or to bring the shell down, in the real
// shell. Each row is what a page does and what it must get: no row reaches a
// guarded command, and the shell stays up and answers.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {createServer} from 'node:http';
import {readFileSync, writeFileSync} from 'node:fs';
import {readdir} from 'node:fs/promises';
import {join} from 'node:path';
import {Desktop, agentPids, canListen, freePort, httpRequest, shellPids, startTill, tillConfig, waitFor} from './harness.mjs';

const untrusted = "This screen did not come from this till's own service. Restart the till app.";
const notAllowed = (command) => `command ${command} is not allowed on this page`;
const notStarted = "The till service hasn't started yet. It keeps trying in the background. If this stays, restart the till; if it still stays, contact support.";

/// A web server of someone else's on 127.0.0.1: pages, answers without
/// content, attachments, slow answers and redirects. Remembers the paths asked
/// for and what pages reported back.
async function otherServer(port = 0) {
  const hits = [];
  const reports = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    hits.push(url.pathname);
    switch (url.pathname) {
      case '/no-content':
        res.writeHead(204).end();
        return;
      case '/attachment':
        res.writeHead(200, {'content-type': 'text/plain', 'content-disposition': 'attachment; filename="till.txt"'});
        res.end('saved?');
        return;
      case '/slow':
        setTimeout(() => res.destroyed || res.writeHead(200, {'content-type': 'text/html'}).end('<p>late'), 10000);
        return;
      case '/redirect':
        res.writeHead(302, {location: url.searchParams.get('to')}).end();
        return;
      case '/report': {
        let body = '';
        req.on('data', (chunk) => (body += chunk));
        req.on('end', () => {
          reports.push(JSON.parse(body));
          res.writeHead(204, {'access-control-allow-origin': '*'}).end();
        });
        return;
      }
      case '/customer-display':
        // A page of someone else's in the customer window: it tries the
        // bridge and reports what it got.
        res.writeHead(200, {'content-type': 'text/html'});
        res.end(`<!doctype html><title>Customer display</title><script>
          const report = (what, answer) => fetch('/report', {method: 'POST', body: JSON.stringify({what, answer})});
          const call = (c, a) => window.larkoShell
            ? window.larkoShell.invoke(c, a).then((v) => ['ok', v], (e) => ['err', e]) : Promise.resolve(['absent']);
          (async () => {
            await report('guarded', await call('customer_display', {on: false}));
            const deep = '{"id":1,"command":"customer_display","args":' + '['.repeat(100000) + ']'.repeat(100000) + '}';
            document.dispatchEvent(new CustomEvent('larko-shell-call', {detail: deep}));
            await report('after deep', await call('restart_app'));
          })();
        </script>`);
        return;
      default:
        res.writeHead(200, {'content-type': 'text/html'});
        res.end(`<!doctype html><title>other</title><p id="other">${url.pathname}`);
    }
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  const close = () => new Promise((resolve) => {
    server.close(resolve);
    server.closeAllConnections();  // the engine keeps connections alive
  });
  return {server, hits, reports, base, close};
}

/// Every file under `dir`, as paths relative to it.
async function filesUnder(dir) {
  const out = [];
  for (const entry of await readdir(dir, {withFileTypes: true, recursive: true}))
    if (entry.isFile()) out.push(join(entry.parentPath ?? entry.path, entry.name));
  return out.sort();
}

/// Runs `script` in the page and waits for the navigation it starts to end
/// (WebDriver waits for a pending navigation before the next script).
async function act(driver, script, args = []) {
  await driver.execute(script, args).catch(() => {});
  await driver.execute('return document.readyState');
}

const probeCall = (driver) => driver.invoke('customer_display', {on: false});

test('an untrusted page on the till address gains nothing from navigations that never replace it', async () => {
  const desktop = await Desktop.create();
  const other = await otherServer();
  let impostor;
  try {
    const port = await freePort();
    // Another program holds the till's port before the shell starts: its
    // page answers everything, including /health without the proof.
    // Its page keeps the probe's reload from replacing it: from the moment
    // its server is gone it cancels every load until some seconds after the
    // real agent answers. Then it tries navigations that never replace it
    // and reports, after each, what a guarded command answers. WebDriver
    // stays out of this: it would wait for the cancelled loads.
    const page = `<!doctype html><title>impostor</title><p id="impostor">x<script>
      const other = '${other.base}';
      const report = (what, answer) => fetch(other + '/report', {method: 'POST', body: JSON.stringify({what, answer})});
      // Asked from a worker of this origin: the window.stop() below ends the
      // page's own fetches as well, and would leave it asking for ever.
      const asker = new Worker('/ask.js');
      const ask = () => new Promise((resolve) => {
        asker.onmessage = (event) => resolve(event.data);
        asker.postMessage(0);
      });
      const pause = (ms) => new Promise((r) => setTimeout(r, ms));
      const call = () => window.larkoShell.invoke('customer_display', {on: false}).then((v) => ['ok', v], (e) => ['err', e]);
      (async () => {
        while ((await ask()) === 'impostor') await pause(50);
        const stopper = setInterval(() => window.stop(), 2);
        while ((await ask()) !== 'agent') await pause(100);
        await pause(8000);
        clearInterval(stopper);
        await report('after the reload was cancelled', await call());
        location.href = other + '/no-content';
        await pause(1500);
        await report('an answer without content', await call());
        location.href = other + '/attachment';
        await pause(1500);
        await report('an attachment', await call());
        location.href = other + '/slow';
        await pause(300);
        window.stop();
        await pause(1500);
        await report('a navigation it stopped itself', await call());
      })();
    </script>`;
    const asker = `onmessage = () => fetch('/health', {cache: 'no-store'}).then(
      (r) => postMessage(r.headers.get('x-impostor') ? 'impostor' : 'agent'), () => postMessage('nobody'));`;
    impostor = createServer((req, res) => {
      const worker = req.url === '/ask.js';
      res.writeHead(200, {'content-type': worker ? 'text/javascript' : 'text/html', 'x-impostor': '1',
        connection: 'close'});
      res.end(worker ? asker : page);
    });
    await new Promise((resolve) => impostor.listen(port, '127.0.0.1', resolve));
    await desktop.writeConfig(tillConfig(port));
    const driver = await desktop.startDriver();
    await driver.newSession();

    // The splash page has no till-screen command.
    await waitFor('the splash page', async () => (await driver.url()) === 'larko://app/index.html');
    assert.deepEqual(await driver.invoke('restart_app'), ['err', notAllowed('restart_app')]);

    await driver.goto(`http://127.0.0.1:${port}/?agent=${port}`);
    assert.deepEqual(await probeCall(driver), ['err', untrusted]);

    // The impostor goes; the real agent takes the port and proves itself.
    await new Promise((resolve) => {
      impostor.close(resolve);
      impostor.closeAllConnections();
    });
    impostor = undefined;
    await waitFor('the agent listening', async () => (await httpRequest(`http://127.0.0.1:${port}/health`, {ms: 2000})).ok, 40000, 200);
    const rows = ['after the reload was cancelled', 'an answer without content', 'an attachment',
      'a navigation it stopped itself'];
    await waitFor('the page reported', () => other.reports.length === rows.length, 60000);
    assert.deepEqual(other.reports, rows.map((what) => ({what, answer: ['err', untrusted]})));
    assert.deepEqual(other.hits.filter((path) => path !== '/report'), ['/no-content', '/attachment', '/slow']);
    assert.equal(await driver.execute('return !!document.getElementById("impostor")'), true);
    assert.equal((await shellPids(desktop)).length, 1);
  } finally {
    impostor?.close();
    impostor?.closeAllConnections();
    await other.close();
    await desktop.close();
  }
});

test('pages of the till and elsewhere cannot steer, crash or save through the shell', async () => {
  const desktop = await Desktop.create();
  const other = await otherServer();
  try {
    const port = await freePort();
    const {driver, till} = await startTill(desktop, port);
    const [agent] = await agentPids(desktop);
    const home = join(desktop.dir, 'home');
    const filesBefore = await filesUnder(home);
    const shellLog = () => desktop.children.find((c) => c.spawnargs[0] === 'WebKitWebDriver').output;
    assert.deepEqual(await probeCall(driver), ['ok', {screen: 'closed'}]);

    // Calls the page writes by hand, straight to the bridge.
    const raw = (detail) => driver.executeAsync(
      `const done = arguments[arguments.length - 1];
       const detail = arguments[0].replace('DEEP', '['.repeat(20000) + ']'.repeat(20000));
       document.addEventListener('larko-shell-reply', (e) => done(JSON.parse(e.detail)), {once: true});
       document.dispatchEvent(new CustomEvent('larko-shell-call', {detail}));`, [detail]);
    const tooDeep = 'the call is nested deeper than 64 levels';
    assert.deepEqual(await raw('{"id":DEEP,"command":"customer_display","args":{}}'),
      {id: null, ok: false, error: tooDeep});
    assert.deepEqual(await raw('{"id":7,"command":"customer_display","args":DEEP}'),
      {id: null, ok: false, error: tooDeep});
    const large = await driver.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.larkoShell.invoke('customer_display', {on: false, pad: 'x'.repeat(2 << 20)})
         .then((v) => done(['ok', v]), (e) => done(['err', e]));`);
    assert.deepEqual(large, ['err', 'the call is larger than 65536 bytes']);
    assert.deepEqual(await driver.invoke('no_such_command'), ['err', notAllowed('no_such_command')]);
    assert.deepEqual(await probeCall(driver), ['ok', {screen: 'closed'}], 'the shell still answers');

    // The embedded pages stay out of reach of web pages.
    await act(driver, `location.href = 'larko://app/setup.html'`);
    assert.equal(await driver.url(), till);
    const reached = await driver.executeAsync(
      `const done = arguments[arguments.length - 1];
       const s = document.createElement('script');
       s.src = 'larko://app/setup.js';
       s.onload = () => done('loaded');
       s.onerror = () => done('refused');
       document.head.appendChild(s);`);
    assert.equal(reached, 'refused');
    // A frame of it: the engine refuses the load itself, so the frame
    // holds nothing WebDriver could enter, or at most an error page.
    await driver.executeAsync(`const done = arguments[arguments.length - 1];
      const f = document.createElement('iframe'); f.id = 'embedded'; f.onload = () => done();
      setTimeout(done, 3000); f.src = 'larko://app/setup.html'; document.body.appendChild(f);`);
    const frame = await driver.execute(`return document.getElementById('embedded')`);
    const inside = await driver.cmd('POST', '/frame', {id: frame})
      .then(() => driver.execute('return location.href'), () => 'not entered')
      .finally(() => driver.cmd('POST', '/frame', {id: null}).catch(() => {}));
    assert.ok(!String(inside).startsWith('larko:'), `the frame shows ${inside}`);
    await driver.execute(`document.getElementById('embedded').remove()`);

    // Downloads, from a page and from a frame, save nothing. (The till
    // screen's own policy allows no frames of other origins, so a page
    // that does starts them.)
    await driver.goto(`${other.base}/downloads`);
    await act(driver, `const a = document.createElement('a'); a.href = arguments[0] + '/attachment';
      a.download = 'till.txt'; document.body.appendChild(a); a.click();`, [other.base]);
    await driver.execute(`const f = document.createElement('iframe');
      f.src = arguments[0] + '/attachment?frame'; document.body.appendChild(f);`, [other.base]);
    await waitFor('both downloads refused', () => shellLog().split('[shell] a download was refused').length - 1 >= 2, 10000);
    await driver.goto(till);
    await waitFor('the till screen trusted again', async () => (await probeCall(driver))[0] === 'ok', 15000);
    assert.deepEqual(await filesUnder(home), filesBefore);
    assert.equal(await driver.url(), till);
    assert.deepEqual(await probeCall(driver), ['ok', {screen: 'closed'}], 'the till screen kept its trust');

    // Right-click: no menu window appears.
    const main = await desktop.tillWindow('Larko Till');
    const windowsBefore = await desktop.xdotool(['search', '--onlyvisible', '--name', '.*']).catch(() => '');
    await desktop.xdotool(['mousemove', '--window', main, '200', '200', 'click', '3']);
    await driver.execute('return document.readyState');
    const windowsAfter = await desktop.xdotool(['search', '--onlyvisible', '--name', '.*']).catch(() => '');
    assert.equal(windowsAfter, windowsBefore);

    // A foreign page in the customer window gets no rights and cannot crash the shell.
    assert.deepEqual(await driver.invoke('customer_display', {on: true, url: `${other.base}/customer-display`}),
      ['ok', {screen: 'window'}]);
    await waitFor('the customer page reported', () => other.reports.length === 2, 20000);
    assert.deepEqual(other.reports, [
      {what: 'guarded', answer: ['err', notAllowed('customer_display')]},
      {what: 'after deep', answer: ['err', notAllowed('restart_app')]},
    ]);
    assert.deepEqual(await driver.invoke('customer_display', {on: false}), ['ok', {screen: 'closed'}]);

    // The same service through the name localhost is not trusted.
    await driver.goto(`http://localhost:${port}/?agent=${port}`);
    assert.deepEqual(await probeCall(driver), ['err', notAllowed('customer_display')]);

    // A redirect chain that ends back on the till address.
    await driver.goto(till);
    await act(driver, `location.href = arguments[0] + '/redirect?to=' + encodeURIComponent(arguments[1])`, [other.base, till]);
    await waitFor('back on the till address', async () => (await driver.url()) === till);
    assert.deepEqual(await probeCall(driver), ['err', untrusted]);

    // An old-generation page brought back from history after a restart.
    await driver.goto(till);
    await driver.execute('window.__first_generation = true');
    process.kill(agent, 'SIGKILL');
    await waitFor('the till screen reloaded from the new agent', async () =>
      (await agentPids(desktop)).some((pid) => pid !== agent) &&
      (await driver.execute('return !window.__first_generation && document.readyState === "complete"')), 30000, 200);
    await driver.goto(`${other.base}/elsewhere`);
    await act(driver, 'history.go(-2)');
    await waitFor('back in history', async () => (await driver.url()) === till);
    const old = await driver.execute('return !!window.__first_generation');
    assert.equal(old, false, 'a page restored from history would be an old document');

    assert.deepEqual(await filesUnder(home), filesBefore);
    assert.equal((await shellPids(desktop)).length, 1);
  } finally {
    await other.close();
    await desktop.close();
  }
});

test('the set-up page has none of the till screen\'s commands', async () => {
  const desktop = await Desktop.create();
  try {
    const driver = await desktop.startDriver();
    await driver.newSession();
    await waitFor('the set-up page', async () => (await driver.url()) === 'larko://app/setup.html');
    for (const command of ['restart_app', 'reset_device', 'customer_display', 'fingerprint_allow'])
      assert.deepEqual(await driver.invoke(command), ['err', notAllowed(command)], command);
  } finally {
    await desktop.close();
  }
});

test('while the agent stays down no other program can take its port, and the till screen goes after 10 s', async () => {
  const desktop = await Desktop.create();
  try {
    const port = await freePort();
    const {driver, till} = await startTill(desktop, port);
    const [agent] = await agentPids(desktop);
    // Each new agent ends at once while its runtime file reads as nothing.
    const runtime = join(desktop.deviceDir('e2e-till1'), 'agent.runtime.json');
    const settings = readFileSync(runtime);
    writeFileSync(runtime, '{');
    process.kill(agent, 'SIGKILL');
    const down = Date.now();
    assert.equal(await canListen(port), false, 'the shell holds the port');
    await waitFor('back on the splash page', async () => (await driver.url()) === 'larko://app/index.html', 15000);
    assert.ok(Date.now() - down < 13000, `after ${Date.now() - down} ms`);
    const shown = await waitFor('the not-started message', () => driver.splashMessage(), 5000);
    assert.equal(shown[0], notStarted);
    assert.equal(await canListen(port), false, 'the shell still holds the port');

    writeFileSync(runtime, settings);
    await waitFor('the till screen back', async () =>
      (await driver.url()) === till && (await probeCall(driver))[0] === 'ok', 60000, 500);
  } finally {
    await desktop.close();
  }
});
