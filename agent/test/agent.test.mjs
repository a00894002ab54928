// The device agent as the shell sees it: started as a child with a runtime
// file, probed over raw HTTP/1.0, fed orders through its page API, and
// stopped by closing its standard input.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { closeSync, cpSync, mkdtempSync, openSync, readdirSync, readFileSync, readlinkSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { get } from 'node:http';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { freePort } from './free-port.mjs';

const AGENT = fileURLToPath(new URL('../agent.mjs', import.meta.url));
const POS = fileURLToPath(new URL('../pos', import.meta.url));
const FAKE = fileURLToPath(new URL('./fake-helper', import.meta.url));
const KEY = randomBytes(32).toString('hex');
// Long enough that the checks made while a payment runs end before it does,
// even on a busy machine.
const CARD_MS = 3000;

const temp = mkdtempSync(path.join(tmpdir(), 'larko-agent-'));
after(() => rmSync(temp, { recursive: true, force: true }));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const running = new Set();
// An agent left running by a failed test is ended with its helpers.
after(() => {
  for (const agent of running) killGroup(agent.child);
});

function killGroup(child) {
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // Already gone.
  }
}

/**
 * Spawns agent.mjs with the runtime file `file`, in a process group of its
 * own. `descriptor` goes in as its descriptor 3; with `ownListenPid` it is
 * started through sh, so that LISTEN_PID can name the pid the agent runs as.
 */
function launch(file, { key = KEY, env: extra = {}, descriptor = null, ownListenPid = false } = {}) {
  const env = { ...process.env };
  for (const name of ['LARKO_SHELL_KEY', 'LISTEN_FDS', 'LISTEN_PID', 'LISTEN_FDNAMES']) delete env[name];
  if (key) env.LARKO_SHELL_KEY = key;
  Object.assign(env, extra);
  const stdio = ['pipe', 'pipe', 'pipe', ...(descriptor === null ? [] : [descriptor])];
  const [command, args] = ownListenPid
    ? ['/bin/sh', ['-c', 'LISTEN_PID=$$ exec "$0" "$@"', process.execPath, AGENT, '--config', file]]
    : [process.execPath, [AGENT, '--config', file]];
  const child = spawn(command, args, { env, stdio, detached: true });
  const agent = { child, output: '', errors: '' };
  child.stdout.on('data', (d) => (agent.output += d));
  child.stderr.on('data', (d) => {
    agent.output += d;
    agent.errors += d;
  });
  agent.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  running.add(agent);
  agent.exited.then(() => running.delete(agent));
  return agent;
}

/** Resolves with 'listening' once the agent says it listens, 'exited' or 'silent'. */
function listeningOrNot(agent, ms = 15000) {
  return Promise.race([
    (async () => {
      while (!agent.output.includes('till service for')) await sleep(10);
      return 'listening';
    })(),
    agent.exited.then(() => 'exited'),
    sleep(ms).then(() => 'silent'),
  ]);
}

/** Resolves with what the agent has written once `text` is in it; fails after `ms`. */
async function outputWith(agent, text, ms = 10000) {
  const end = Date.now() + ms;
  while (!agent.output.includes(text)) {
    if (Date.now() > end) assert.fail(`the agent did not write "${text}":\n${agent.output}`);
    await sleep(10);
  }
  return agent.output;
}

const writeRuntime = (dir, runtime) => {
  const file = path.join(dir, 'agent.runtime.json');
  writeFileSync(file, JSON.stringify({ device: 'till-1', store: 'store-7', dataDir: path.join(dir, 'data'), uiDist: POS, cardPaymentMs: CARD_MS, ...runtime }, null, 2));
  return file;
};

/**
 * Starts agent.mjs with a runtime file in `dir` (and `launchOptions` for
 * launch). Resolves once it listens; a port taken in between is tried again
 * with another.
 */
async function startAgent({ dir, runtime = {}, key = KEY, port: fixedPort = null, launchOptions = {} }) {
  for (let attempt = 0; ; attempt += 1) {
    const port = fixedPort ?? (await freePort());
    const agent = launch(writeRuntime(dir, { port, ...runtime }), { key, ...launchOptions });
    agent.port = port;
    agent.dir = dir;
    const outcome = await listeningOrNot(agent);
    if (outcome === 'listening') return agent;
    killGroup(agent.child);
    if (fixedPort !== null || attempt === 2 || !agent.output.includes('EADDRINUSE')) {
      assert.fail(`the agent did not start (${outcome}):\n${agent.output}`);
    }
  }
}

/** Closes the agent's standard input, as the shell's stop does, and waits for it to end. */
async function stopAgent(agent) {
  agent.child.stdin.end();
  const ended = await Promise.race([agent.exited, sleep(10000).then(() => null)]);
  if (!ended) killGroup(agent.child);
  return ended;
}

/** One raw exchange: sends `request`, reads until the agent closes the connection. */
function raw(port, request) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1');
    const chunks = [];
    socket.setTimeout(3000, () => socket.destroy(new Error('no answer in time')));
    socket.on('connect', () => socket.write(request));
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', reject);
    socket.on('close', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      const split = text.indexOf('\r\n\r\n');
      const head = text.slice(0, split).split('\r\n');
      const headers = {};
      for (const line of head.slice(1)) {
        const colon = line.indexOf(':');
        headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
      }
      resolve({ statusLine: head[0], status: Number(head[0].split(' ')[1]), headers, body: text.slice(split + 4) });
    });
  });
}

const healthRequest = (challenge) =>
  `GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n${challenge ? `X-Larko-Shell-Challenge: ${challenge}\r\n` : ''}\r\n`;

const guardOf = async (port) => {
  const answer = await raw(port, 'GET /status HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n');
  return JSON.parse(answer.body).update_guard;
};

/** The page API: GET without a body, POST with one; answers {status, value | text}. */
async function api(port, route, body) {
  const init = body === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
  const response = await fetch(`http://127.0.0.1:${port}${route}`, init);
  const type = response.headers.get('content-type') ?? '';
  return type.startsWith('application/json')
    ? { status: response.status, value: await response.json() }
    : { status: response.status, text: await response.text(), type };
}

async function ok(port, route, body) {
  const answer = await api(port, route, body);
  assert.equal(answer.status, 200, `${route}: ${answer.text}`);
  return answer.value;
}

/**
 * Follows /api/events; resolves once the stream is open. `next(test)`
 * resolves with the first event that passes `test`.
 */
async function followEvents(port) {
  const seen = [];
  const waiters = [];
  let buffer = '';
  let opened;
  const open = new Promise((resolve) => (opened = resolve));
  const request = get({ host: '127.0.0.1', port, path: '/api/events' }, (response) => {
    opened();
    response.setEncoding('utf8');
    response.on('data', (chunk) => {
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const data = block.split('\n').find((line) => line.startsWith('data: '));
        if (!data) continue;
        const event = JSON.parse(data.slice(6));
        seen.push(event);
        for (const waiter of [...waiters]) if (waiter.test(event)) waiter.resolve(event);
      }
    });
  });
  request.on('error', () => {});
  await open;
  return {
    /** How many events have come so far; `next` can skip them. */
    mark: () => seen.length,
    next(testEvent, from = 0, ms = 3000) {
      const found = seen.slice(from).find(testEvent);
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const waiter = { test: testEvent, resolve: (e) => (clearTimeout(timer), resolve(e)) };
        const timer = setTimeout(() => reject(new Error('no such event in time')), ms);
        waiters.push(waiter);
      });
    },
    close: () => request.destroy(),
  };
}

describe('the device agent', () => {
  const dir = path.join(temp, 'main');
  let agent;
  let port;
  const uiDist = path.join(dir, 'pos');

  before(async () => {
    // The page files, plus a link that leads out of them to a file that must stay unseen.
    cpSync(POS, uiDist, { recursive: true });
    writeFileSync(path.join(dir, 'secret.txt'), 'NOT-FOR-PAGES');
    symlinkSync(path.join(dir, 'secret.txt'), path.join(uiDist, 'leak.txt'));
    agent = await startAgent({
      dir,
      runtime: {
        uiDist,
        fingerprint: { helper: process.execPath, args: [FAKE, '--fingerprint-helper', 'mock', 'till-1'] },
        face: { helper: process.execPath, args: [FAKE, '--face-helper', 'auto', 'till-1'] },
      },
    });
    port = agent.port;
  });

  test('proves itself to a health probe carrying a challenge', async () => {
    const challenge = randomBytes(16).toString('hex');
    const answer = await raw(port, healthRequest(challenge));
    assert.match(answer.statusLine, /^HTTP\/1\.[01] 200/);
    const expected = createHmac('sha256', Buffer.from(KEY, 'ascii'))
      .update(`larko-shell-proof1|${challenge}|127.0.0.1:${port}`)
      .digest('hex');
    assert.equal(answer.headers['x-larko-shell-proof'], expected);
  });

  test('answers a health probe without a challenge, without a proof', async () => {
    const answer = await raw(port, healthRequest(null));
    assert.equal(answer.status, 200);
    assert.equal(answer.headers['x-larko-shell-proof'], undefined);
  });

  test('answers the status request the way the updater reads it', async () => {
    const answer = await raw(port, 'GET /status HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n');
    const body = JSON.parse(answer.body);
    assert.equal(body.store, 'store-7');
    const guard = body.update_guard;
    assert.deepEqual(Object.keys(guard).sort(), ['card_busy', 'idle_ms', 'local_minutes', 'open_orders']);
    assert.equal(guard.open_orders, 0);
    assert.equal(guard.card_busy, false);
    assert.ok(Number.isInteger(guard.idle_ms) && guard.idle_ms >= 0);
    const now = new Date();
    const minutes = now.getHours() * 60 + now.getMinutes();
    assert.ok(Number.isInteger(guard.local_minutes) && guard.local_minutes >= 0 && guard.local_minutes < 1440);
    assert.ok([0, 1, 1439].includes((minutes - guard.local_minutes + 1440) % 1440), `${guard.local_minutes} vs ${minutes}`);
  });

  test('an order moves the guard: open, card payment, paid, closed', async () => {
    await sleep(300);
    const idle = (await guardOf(port)).idle_ms;
    assert.ok(idle >= 300, `idle time grows while nobody uses the till (idle ${idle})`);

    // Measured against the test's own clock: on a busy machine the agent may
    // answer the next request later than the idle time seen before.
    const sent = performance.now();
    const order = await ok(port, '/api/orders', {});
    assert.equal(order.status, 'open');
    let guard = await guardOf(port);
    const since = performance.now() - sent;
    assert.equal(guard.open_orders, 1);
    assert.ok(guard.idle_ms <= since, `opening an order is activity (idle ${guard.idle_ms}, ${Math.round(since)} ms since it was sent)`);

    const withItem = await ok(port, `/api/orders/${order.id}/items`, { item: 'fries', qty: 2 });
    assert.equal(withItem.total, 700);
    await ok(port, `/api/orders/${order.id}/pay`, { method: 'card' });
    guard = await guardOf(port);
    assert.equal(guard.card_busy, true);
    assert.equal(guard.open_orders, 1);

    const second = await ok(port, '/api/orders', {});
    await ok(port, `/api/orders/${second.id}/items`, { item: 'cola' });
    const busy = await api(port, `/api/orders/${second.id}/pay`, { method: 'card' });
    assert.deepEqual([busy.status, busy.text], [409, 'The card reader is busy with another payment.']);
    const refused = await api(port, `/api/orders/${order.id}/close`, {});
    assert.deepEqual([refused.status, refused.text], [409, 'A card payment is in progress.']);

    const paidBy = Date.now() + CARD_MS + 3000;
    while ((guard = await guardOf(port)).card_busy && Date.now() < paidBy) await sleep(50);
    assert.equal(guard.card_busy, false, 'the card payment ends by itself');
    assert.equal((await ok(port, `/api/orders/${order.id}`)).status, 'paid');

    await ok(port, `/api/orders/${order.id}/close`, {});
    await ok(port, `/api/orders/${second.id}/void`, {});
    assert.equal((await guardOf(port)).open_orders, 0);
  });

  test('refuses order changes that do not fit the order', async () => {
    const order = await ok(port, '/api/orders', {});
    const cases = [
      ['/pay', { method: 'card' }, 409, 'Add something to the order first.'],
      ['/items', { item: 'caviar' }, 400, 'That item is not on the menu.'],
      ['/items', { item: 'fries', qty: 0 }, 400, 'The quantity must be a whole number from 0 to 99.'],
      ['/items', { item: 'fries' }, 200],
      ['/close', {}, 409, "This order isn't paid yet."],
      ['/pay', { method: 'cheque' }, 400, 'Choose card or cash.'],
      ['/pay', { method: 'cash' }, 200],
      ['/items', { item: 'cola' }, 409, 'This order is paid; start a new order.'],
      ['/void', {}, 409, "This order is paid, so it can't be voided here."],
      ['/close', {}, 200],
      ['/close', {}, 409, 'This order is already closed.'],
    ];
    for (const [action, body, status, text] of cases) {
      const answer = await api(port, `/api/orders/${order.id}${action}`, body);
      assert.equal(answer.status, status, `${action} ${JSON.stringify(body)}: ${answer.text}`);
      if (text) assert.equal(answer.text, text);
    }
  });

  test('kitchen screens see paid orders at their own stations until bumped', async () => {
    const order = await ok(port, '/api/orders', {});
    await ok(port, `/api/orders/${order.id}/items`, { item: 'margherita' });
    await ok(port, `/api/orders/${order.id}/items`, { item: 'cola' });
    const has = async (stations) =>
      (await ok(port, `/api/kitchen?stations=${stations}`)).tickets.some((t) => t.id === order.id);
    assert.equal(await has('oven'), false, 'not before payment');
    await ok(port, `/api/orders/${order.id}/pay`, { method: 'cash' });
    assert.equal(await has('oven'), true);
    assert.equal(await has('fryer'), false);
    const both = (await ok(port, '/api/kitchen')).tickets.find((t) => t.id === order.id);
    assert.deepEqual(both.lines.map((l) => l.station).sort(), ['bar', 'oven']);
    await ok(port, `/api/kitchen/${order.id}/bump`, { stations: ['oven'] });
    assert.equal(await has('oven'), false);
    assert.equal(await has('bar'), true);
  });

  test('the customer display follows the order the till is on', async () => {
    const order = await ok(port, '/api/orders', {});
    await ok(port, `/api/orders/${order.id}/items`, { item: 'brownie' });
    assert.equal((await ok(port, '/api/customer')).order.id, order.id);
    await ok(port, '/api/current', { id: null });
    assert.equal((await ok(port, '/api/customer')).order, null);
  });

  test('serves a page on every screen path, with all the files it names', async () => {
    const screens = [
      ['/', 'till.js'],
      [`/?agent=${port}`, 'till.js'],
      [`/kds?agent=${port}`, 'kds.js'],
      [`/kds?agent=${port}&stations=make,bar`, 'kds.js'],
      [`/board?agent=${port}`, 'board.js'],
      ['/customer-display', 'customer.js'],
    ];
    for (const [route, script] of screens) {
      const answer = await api(port, route);
      assert.equal(answer.status, 200, route);
      assert.match(answer.type, /^text\/html/);
      assert.ok(answer.text.includes(`src="/${script}"`), `${route} loads ${script}`);
      for (const [, asset] of answer.text.matchAll(/(?:src|href)="(\/[^"]+)"/g)) {
        assert.equal((await api(port, asset)).status, 200, `${route} names ${asset}`);
      }
    }
    // The modules the pages import.
    for (const file of ['common.js', 'dialogs.js', 'shell.js', 'signin.js']) assert.equal((await api(port, `/${file}`)).status, 200, file);
  });

  test('every page carries a strict content security policy, and needs nothing it forbids', async () => {
    const expected = {
      'default-src': ["'self'"],
      'script-src': ["'self'"],
      'style-src': ["'self'"],
      'img-src': ["'self'", 'data:'],
      'connect-src': ["'self'"],
      'object-src': ["'none'"],
      'base-uri': ["'none'"],
      'frame-ancestors': ["'none'"],
      'form-action': ["'self'"],
    };
    const pages = ['/', '/kds', '/board', '/customer-display', ...readdirSync(uiDist).filter((name) => name.endsWith('.html')).map((name) => `/${name}`)];
    for (const page of pages) {
      const response = await fetch(`http://127.0.0.1:${port}${page}`);
      const html = await response.text();
      assert.equal(response.status, 200, page);
      const header = response.headers.get('content-security-policy');
      assert.ok(header, `${page} has no Content-Security-Policy`);
      const policy = Object.fromEntries(
        header.split(';').map((part) => part.trim().split(/\s+/)).filter(([name]) => name).map(([name, ...sources]) => [name, sources]),
      );
      assert.deepEqual(policy, expected, page);
      // What the policy blocks would leave the page dead: inline code, inline
      // styles, handlers in attributes, and files from anywhere else.
      const inline = [
        [/<script\b(?![^>]*\bsrc=)[^>]*>/i, 'an inline script'],
        [/<style\b/i, 'a style element'],
        [/<[^>]+\sstyle\s*=/i, 'a style attribute'],
        [/<[^>]+\son[a-z]+\s*=/i, 'a handler attribute'],
        [/javascript:/i, 'a javascript: address'],
      ];
      for (const [pattern, what] of inline) assert.doesNotMatch(html, pattern, `${page} has ${what}`);
      for (const [, address] of html.matchAll(/\b(?:src|href)\s*=\s*"([^"]*)"/gi)) {
        assert.match(address, /^\/(?!\/)/, `${page} names ${address}, which is not one of the till service's files`);
      }
    }
    for (const name of readdirSync(uiDist).filter((file) => file.endsWith('.js'))) {
      const script = readFileSync(path.join(uiDist, name), 'utf8');
      const forbidden = [
        [/\beval\s*\(|\bnew\s+Function\s*\(/, 'code made from text'],
        [/\bset(?:Timeout|Interval)\s*\(\s*['"`]/, 'a timer given text'],
        [/\.setAttribute\(\s*['"](?:style|on[a-z]+)['"]/, 'a style or handler attribute'],
        [/\.(?:inner|outer)HTML\s*=|insertAdjacentHTML|document\.write/, 'markup written as text'],
      ];
      for (const [pattern, what] of forbidden) assert.doesNotMatch(script, pattern, `${name} uses ${what}`);
    }
  });

  test('never serves a file outside the page files', async () => {
    const paths = ['/../agent.mjs', '/..%2fagent.mjs', '/%2e%2e/%2e%2e/secret.txt', '/..%2f..%2fsecret.txt', '/leak.txt', '/%2e%2e%5csecret.txt', '/a/%00'];
    for (const route of paths) {
      const answer = await raw(port, `GET ${route} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n`);
      assert.ok([400, 403, 404].includes(answer.status), `${route} answered ${answer.status}`);
      assert.ok(!answer.body.includes('NOT-FOR-PAGES') && !answer.body.includes('import'), `${route} leaked a file`);
    }
  });

  test('keeps to small JSON requests from its own address', async () => {
    const big = 'x'.repeat(100 * 1024);
    const tooBig = await raw(port, `POST /api/orders HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${big.length}\r\n\r\n${big}`);
    assert.equal(tooBig.status, 413);
    const streamed = await raw(port, `POST /api/activity HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n${(20000).toString(16)}\r\n${'y'.repeat(20000)}\r\n0\r\n\r\n`);
    assert.equal(streamed.status, 413);
    // A page elsewhere that points its own host name at this machine.
    const foreign = await raw(port, `GET /status HTTP/1.1\r\nHost: till.example:${port}\r\nConnection: close\r\n\r\n`);
    assert.deepEqual([foreign.status, foreign.body], [421, 'This till service answers only to 127.0.0.1.']);
    const cases = [
      [{ method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: '{}' }, '/api/orders', 415, 'Requests must be sent as JSON.'],
      [{ method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"item":' }, '/api/activity', 400, 'The request is not valid JSON.'],
      [{}, '/api/nothing', 404, 'There is no such request in the till service.'],
      [{ method: 'DELETE' }, '/api/orders', 405, 'That request is not taken here.'],
    ];
    for (const [init, route, status, text] of cases) {
      const response = await fetch(`http://127.0.0.1:${port}${route}`, init);
      assert.equal(response.status, status, route);
      assert.match(response.headers.get('content-type'), /^text\/plain/);
      assert.equal(await response.text(), text);
    }
  });

  test('signs staff in through the fake helper, with progress on the event stream', async () => {
    const events = await followEvents(port);
    try {
      const enrolment = api(port, '/api/signin/fingerprint/enroll', { staff: 'Ann' });
      await events.next((e) => e.type === 'capture' && e.op === 'enroll' && e.state === 'started');
      const overview = await ok(port, '/api/signin');
      assert.equal(overview.readers.fingerprint.reader.format, 'mock');
      for (let i = 0; i < 4; i += 1) await ok(port, '/api/signin/fingerprint/touch', { finger: 'left-index' });
      const stage4 = await events.next((e) => e.type === 'capture' && e.progress?.stage === 4);
      assert.deepEqual(stage4, { type: 'capture', kind: 'fingerprint', op: 'enroll', staff: 'Ann', progress: { of: 4, stage: 4 } });
      assert.deepEqual((await enrolment).value, { staff: 'Ann', kind: 'fingerprint', templates: 1 });
      const stored = JSON.parse(readFileSync(path.join(dir, 'data', 'staff.json'), 'utf8'));
      assert.deepEqual(stored.staff.Ann.fingerprint, [Buffer.from('mock1:left-index').toString('base64url')]);

      const identification = api(port, '/api/signin/fingerprint/identify', {});
      await events.next((e) => e.type === 'capture' && e.op === 'identify' && e.state === 'started');
      await ok(port, '/api/signin/fingerprint/touch', { finger: 'left-index' });
      assert.deepEqual((await identification).value, { staff: 'Ann' });
      assert.equal((await ok(port, '/api/signin')).signedIn.staff, 'Ann');

      const mark = events.mark();
      const cancelled = api(port, '/api/signin/fingerprint/identify', {});
      await events.next((e) => e.type === 'capture' && e.op === 'identify' && e.state === 'started', mark);
      await ok(port, '/api/signin/fingerprint/cancel', {});
      assert.deepEqual(await cancelled.then((a) => [a.status, a.text]), [409, 'Cancelled']);

      const face = await api(port, '/api/signin/face/enroll', { staff: 'Ann' });
      assert.deepEqual([face.status, face.text], [409, 'This till app was built without fingerprint support']);
    } finally {
      events.close();
    }
  });

  test('ends when its standard input closes, and never shows the shell key', async () => {
    const ended = await stopAgent(agent);
    assert.deepEqual(ended, { code: 0, signal: null });
    assert.ok(agent.output.includes('shell key: none'), 'the helpers ran, without the key');
    assert.ok(!agent.output.includes(KEY), 'the shell key appeared in the output');
  });
});

test('without a shell key the health probe gets no proof', async () => {
  const dir = mkdtempSync(path.join(temp, 'nokey-'));
  const agent = await startAgent({ dir, key: '', runtime: { dataDir: '' } });
  try {
    const answer = await raw(agent.port, healthRequest(randomBytes(16).toString('hex')));
    assert.equal(answer.status, 200);
    assert.equal(answer.headers['x-larko-shell-proof'], undefined);
  } finally {
    await stopAgent(agent);
  }
});

test('open orders outlive a restart; a card payment cut off by the stop does not', async () => {
  const dir = mkdtempSync(path.join(temp, 'restart-'));
  const first = await startAgent({ dir, runtime: { cardPaymentMs: 60000 } });
  const order = await ok(first.port, '/api/orders', {});
  await ok(first.port, `/api/orders/${order.id}/items`, { item: 'coffee' });
  await ok(first.port, `/api/orders/${order.id}/pay`, { method: 'card' });
  assert.equal((await guardOf(first.port)).card_busy, true);
  await stopAgent(first);

  const second = await startAgent({ dir, runtime: { cardPaymentMs: 60000 }, port: first.port });
  try {
    const guard = await guardOf(second.port);
    assert.equal(guard.open_orders, 1);
    assert.equal(guard.card_busy, false);
    const again = await ok(second.port, `/api/orders/${order.id}`);
    assert.deepEqual([again.status, again.payment, again.lines.length], ['open', null, 1]);
  } finally {
    await stopAgent(second);
  }
});

test('a port that is taken ends the agent with a message', async () => {
  const dir = mkdtempSync(path.join(temp, 'taken-'));
  const blocker = createServer();
  await new Promise((resolve) => blocker.listen(0, '127.0.0.1', resolve));
  const { port } = blocker.address();
  const file = path.join(dir, 'agent.runtime.json');
  writeFileSync(file, JSON.stringify({ device: 'till-1', port, dataDir: '' }));
  const child = spawn(process.execPath, [AGENT, '--config', file], { stdio: ['pipe', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (d) => (errors += d));
  const code = await new Promise((resolve) => child.on('exit', resolve));
  blocker.close();
  assert.equal(code, 1);
  assert.match(errors, new RegExp(`cannot listen on 127\\.0\\.0\\.1:${port}: .*EADDRINUSE`));
});

/**
 * A listening socket as the shell holds one, and the descriptor a child
 * inherits: a server has no public descriptor, its handle's is the one.
 */
async function listeningSocket(options = { host: '127.0.0.1', port: 0 }) {
  const server = createServer();
  await new Promise((resolve, reject) => server.once('error', reject).listen(options, resolve));
  const fd = server._handle.fd;
  const address = server.address();
  return { server, fd, port: typeof address === 'string' ? null : address.port, socket: readlinkSync(`/proc/self/fd/${fd}`) };
}

const SHELL_SOCKET = 'cannot take the till service socket from the shell: ';
const helperEntry = { helper: process.execPath, args: [FAKE, '--fingerprint-helper', 'mock', 'till-1'] };

/** Waits for an agent that should end by itself; fails if it keeps running. */
async function endsBySelf(agent, ms = 15000) {
  const ended = await Promise.race([agent.exited, sleep(ms).then(() => null)]);
  if (!ended) {
    killGroup(agent.child);
    assert.fail(`the agent kept running:\n${agent.output}`);
  }
  return ended;
}

describe('the listening socket from the shell', () => {
  test('is taken from descriptor 3 and answered on, and no helper gets it', async () => {
    const dir = mkdtempSync(path.join(temp, 'socket-'));
    const shell = await listeningSocket();
    const agent = launch(writeRuntime(dir, { port: shell.port, fingerprint: helperEntry }), {
      descriptor: shell.fd,
      ownListenPid: true,
      env: { LISTEN_FDS: '1', LISTEN_FDNAMES: 'till' },
    });
    // From here on only the agent takes connections from the socket.
    shell.server.close();
    try {
      assert.equal(await listeningOrNot(agent), 'listening', agent.output);
      assert.match(agent.output, /till service for till-1 on http:\/\/127\.0\.0\.1:\d+ \(socket from the shell\)/);
      assert.equal(readlinkSync(`/proc/${agent.child.pid}/fd/3`), shell.socket, 'the agent holds the socket it was given');

      const challenge = randomBytes(16).toString('hex');
      const answer = await raw(shell.port, healthRequest(challenge));
      assert.equal(answer.status, 200);
      const expected = createHmac('sha256', Buffer.from(KEY, 'ascii'))
        .update(`larko-shell-proof1|${challenge}|127.0.0.1:${shell.port}`)
        .digest('hex');
      assert.equal(answer.headers['x-larko-shell-proof'], expected);

      await ok(shell.port, '/api/signin/fingerprint/status', {});
      const output = await outputWith(agent, 'fake helper sockets:');
      assert.match(output, /fake helper environment: LISTEN_FDS=none LISTEN_PID=none LISTEN_FDNAMES=none\n/);
      const sockets = /fake helper sockets: (.*)\n/.exec(output)[1].split(' ');
      assert.ok(!sockets.includes(shell.socket), `the helper holds the till service socket (${sockets.join(' ')})`);
      assert.deepEqual(await stopAgent(agent), { code: 0, signal: null });
    } finally {
      await stopAgent(agent);
    }
  });

  test('variables naming another process are not for the agent: it binds the port itself', async () => {
    const dir = mkdtempSync(path.join(temp, 'inherited-'));
    const shell = await listeningSocket();
    let agent;
    try {
      agent = await startAgent({
        dir,
        runtime: { dataDir: '' },
        launchOptions: { descriptor: shell.fd, env: { LISTEN_FDS: '1', LISTEN_PID: String(process.pid) } },
      });
      assert.notEqual(agent.port, shell.port);
      assert.doesNotMatch(agent.output, /socket from the shell/);
      assert.equal((await raw(agent.port, healthRequest(null))).status, 200);
    } finally {
      shell.server.close();
      if (agent) await stopAgent(agent);
    }
  });

  describe('a socket for another address ends the agent', () => {
    const cases = [
      ['another port', () => listeningSocket(), (shell) => (shell.port === 65535 ? 1024 : shell.port + 1),
        (shell, port) => `it is bound to 127.0.0.1:${shell.port}, not to 127.0.0.1:${port}`],
      ['another loopback address', () => listeningSocket({ host: '127.0.0.2', port: 0 }), (shell) => shell.port,
        (shell, port) => `it is bound to 127.0.0.2:${shell.port}, not to 127.0.0.1:${port}`],
      ['a local socket', (dir) => listeningSocket({ path: path.join(dir, 'till.sock') }), () => 7101,
        (shell, port) => `it is not a TCP socket on 127.0.0.1:${port}`],
    ];
    for (const [name, open, portFor, reason] of cases) {
      test(name, async () => {
        const dir = mkdtempSync(path.join(temp, 'elsewhere-'));
        const shell = await open(dir);
        const port = portFor(shell);
        const agent = launch(writeRuntime(dir, { port, dataDir: '' }), { descriptor: shell.fd, ownListenPid: true, env: { LISTEN_FDS: '1' } });
        shell.server.close();
        assert.deepEqual(await endsBySelf(agent), { code: 1, signal: null }, agent.output);
        assert.equal(agent.errors, `[agent] ${SHELL_SOCKET}${reason(shell, port)}\n`);
        assert.doesNotMatch(agent.output, /till service for/);
      });
    }
  });

  describe('a descriptor 3 it cannot take ends the agent, which binds nothing', () => {
    const cases = [
      ['a file', (dir) => openSync(path.join(dir, 'agent.runtime.json'), 'r'), '1', /^descriptor 3 is not a socket to listen on \(.*EINVAL.*\)$/],
      ['nothing passed', () => null, '1', /^descriptor 3\b/],
      ['two sockets announced', () => null, '2', /^LISTEN_FDS is "2"; the till service takes exactly one socket$/],
    ];
    for (const [name, descriptorIn, fds, reason] of cases) {
      test(name, async () => {
        const dir = mkdtempSync(path.join(temp, 'no-socket-'));
        const port = await freePort();
        const file = writeRuntime(dir, { port, dataDir: '' });
        const descriptor = descriptorIn(dir);
        const agent = launch(file, { descriptor, ownListenPid: true, env: { LISTEN_FDS: fds } });
        if (descriptor !== null) closeSync(descriptor);
        assert.deepEqual(await endsBySelf(agent), { code: 1, signal: null }, agent.output);
        const lines = agent.errors.split('\n');
        assert.deepEqual(lines.slice(1), [''], `one line on stderr:\n${agent.errors}`);
        assert.ok(lines[0].startsWith(`[agent] ${SHELL_SOCKET}`), lines[0]);
        assert.match(lines[0].slice(`[agent] ${SHELL_SOCKET}`.length), reason);
        assert.doesNotMatch(agent.output, /till service for|cannot listen on/);
      });
    }
  });
});

describe('connections from another account', () => {
  const OTHER_UID = 65534;
  const isRoot = process.getuid() === 0;
  const needsRoot = !isRoot && `a request as another account needs a test run as root, to start a process as uid ${OTHER_UID} (this one runs as uid ${process.getuid()})`;
  const REFUSAL = 'This till service answers only the account it runs as.';
  // Makes the requests one connection each, or all on one kept-alive
  // connection as far as the service keeps it open, and writes what came
  // back as JSON, with the client port each answer came on.
  const CLIENT = `
    const http = require('node:http');
    const port = Number(process.argv[1]);
    const agent = process.argv[3] === 'one-connection' ? new http.Agent({ keepAlive: true, maxSockets: 1 }) : false;
    const send = ({ method, path, body, headers: extra = {} }) => new Promise((resolve) => {
      const headers = body === undefined ? { ...extra } : { 'Content-Type': 'application/json', ...extra };
      const request = http.request({ host: '127.0.0.1', port, method, path, headers, agent }, (response) => {
        let text = '';
        response.setEncoding('utf8');
        response.on('data', (chunk) => (text += chunk));
        response.on('end', () => resolve({
          status: response.statusCode, type: response.headers['content-type'], connection: response.headers.connection,
          proof: response.headers['x-larko-shell-proof'], text, client: request.socket.localPort,
        }));
      });
      request.setTimeout(5000, () => request.destroy(new Error('no answer in time')));
      request.on('error', (error) => resolve({ error: error.message }));
      request.end(body === undefined ? undefined : JSON.stringify(body));
    });
    (async () => {
      const answers = [];
      for (const request of JSON.parse(process.argv[2])) answers.push(await send(request));
      if (agent) agent.destroy();
      process.stdout.write(JSON.stringify(answers));
    })();
  `;
  const refused = { status: 403, type: 'text/plain; charset=utf-8', connection: 'close', text: REFUSAL };
  /** What the health probe answers to `challenge`, a proof for this agent among it. */
  const proven = (challenge, connection) => ({
    status: 200,
    type: 'application/json',
    connection,
    proof: createHmac('sha256', Buffer.from(KEY, 'ascii')).update(`larko-shell-proof1|${challenge}|127.0.0.1:${port}`).digest('hex'),
    text: '{"ok":true}',
  });
  /** An answer without the client port it came on. */
  const withoutClient = ({ client, ...answer }) => answer;

  /** Waits until the till has been idle long enough that a reset would show. */
  async function idleTill() {
    let guard;
    const quietBy = Date.now() + 15000;
    while ((guard = await guardOf(port)).idle_ms < 500 && Date.now() < quietBy) await sleep(20);
    assert.ok(guard.idle_ms >= 500, `the till stays idle (idle ${guard.idle_ms})`);
  }

  /** The answers to `requests` made by a process running as `uid`, on one connection when `oneConnection`. */
  async function requestsAs(uid, requests, oneConnection = false) {
    const args = ['-e', CLIENT, String(port), JSON.stringify(requests), ...(oneConnection ? ['one-connection'] : [])];
    const child = spawn(process.execPath, args, {
      uid,
      gid: uid,
      cwd: '/',
      env: { PATH: process.env.PATH ?? '/usr/bin:/bin' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let errors = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (errors += d));
    const ended = await Promise.race([new Promise((resolve) => child.on('close', resolve)), sleep(30000).then(() => null)]);
    if (ended === null) child.kill('SIGKILL');
    assert.equal(ended, 0, `the client as uid ${uid} failed: ${errors}`);
    return JSON.parse(out);
  }

  let agent;
  let port;
  before(async () => {
    if (!isRoot) return;
    agent = await startAgent({ dir: mkdtempSync(path.join(temp, 'account-')), runtime: { dataDir: '' } });
    port = agent.port;
  });
  after(async () => {
    if (agent) await stopAgent(agent);
  });

  test('are refused on every route but the health probe, and change nothing', { skip: needsRoot }, async () => {
    const challenge = randomBytes(16).toString('hex');
    // The health probe is answered with its proof: that proof is of use only
    // to a program serving the till's address, which the shell holds for as
    // long as its key exists. Every other route is refused.
    const requests = [
      { method: 'GET', path: '/health', headers: { 'X-Larko-Shell-Challenge': challenge }, expected: proven(challenge, 'close') },
      { method: 'GET', path: '/status' },
      { method: 'GET', path: '/api/info' },
      { method: 'GET', path: '/api/orders' },
      { method: 'POST', path: '/api/orders', body: {} },
      { method: 'POST', path: '/api/activity', body: {} },
      { method: 'GET', path: '/api/events' },
      { method: 'POST', path: '/api/signin/signout', body: {} },
      { method: 'POST', path: '/api/signin/forget', body: { staff: 'Ann' } },
      { method: 'GET', path: '/' },
      { method: 'GET', path: '/till.js' },
      { method: 'GET', path: '/api/nothing' },
      { method: 'DELETE', path: '/api/orders' },
    ];
    const orders = (await ok(port, '/api/orders')).orders.map((order) => order.id);
    await idleTill();

    const sent = performance.now();
    const answers = await requestsAs(OTHER_UID, requests);
    const guard = await guardOf(port);
    const since = performance.now() - sent;
    requests.forEach((request, i) => {
      assert.deepEqual(withoutClient(answers[i]), request.expected ?? refused, `${request.method} ${request.path}`);
    });
    assert.ok(guard.idle_ms > since, `the idle time was not reset (idle ${guard.idle_ms}, ${Math.round(since)} ms since the requests began)`);
    assert.deepEqual((await ok(port, '/api/orders')).orders.map((order) => order.id), orders, 'no order was made');
    assert.match(agent.output, new RegExp(`refused a connection: it comes from another account \\(uid ${OTHER_UID}\\)`));
  });

  test('are refused after a health probe on the same connection', { skip: needsRoot }, async () => {
    const challenge = randomBytes(16).toString('hex');
    const orders = (await ok(port, '/api/orders')).orders.map((order) => order.id);
    await idleTill();

    const sent = performance.now();
    const answers = await requestsAs(
      OTHER_UID,
      [
        { method: 'GET', path: '/health', headers: { 'X-Larko-Shell-Challenge': challenge } },
        { method: 'GET', path: '/api/orders' },
        // The refusal closes the connection, so this one comes on a new one.
        { method: 'POST', path: '/api/orders', body: {} },
      ],
      true,
    );
    const guard = await guardOf(port);
    const since = performance.now() - sent;
    assert.deepEqual(answers.map(withoutClient), [proven(challenge, 'keep-alive'), refused, refused]);
    assert.equal(answers[1].client, answers[0].client, 'the probe and the request after it share one connection');
    assert.ok(guard.idle_ms > since, `the idle time was not reset (idle ${guard.idle_ms}, ${Math.round(since)} ms since the requests began)`);
    assert.deepEqual((await ok(port, '/api/orders')).orders.map((order) => order.id), orders, 'no order was made');
  });

  test("the same requests from the agent's own account are served", { skip: needsRoot }, async () => {
    const orders = (await ok(port, '/api/orders')).orders.length;
    const sent = performance.now();
    const answers = await requestsAs(process.getuid(), [
      { method: 'GET', path: '/health' },
      { method: 'POST', path: '/api/orders', body: {} },
      { method: 'POST', path: '/api/activity', body: {} },
    ]);
    const guard = await guardOf(port);
    const since = performance.now() - sent;
    assert.deepEqual(answers.map((answer) => answer.status), [200, 200, 200], JSON.stringify(answers));
    assert.equal((await ok(port, '/api/orders')).orders.length, orders + 1);
    assert.ok(guard.idle_ms <= since, `the idle time was reset (idle ${guard.idle_ms}, ${Math.round(since)} ms since the requests began)`);
  });
});
