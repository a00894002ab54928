// When the till service looks up the account of a connection's peer: never
// for the health probe, once per connection for everything else. The lookup
// is a stand-in that counts its calls, so this runs as any account.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { EventEmitter } from 'node:events';
import { Agent, request } from 'node:http';
import { connect } from 'node:net';
import { after, before, describe, test } from 'node:test';
import { freePort } from './free-port.mjs';
import { shellProof } from '../lib/proof.mjs';
import { ok } from '../lib/result.mjs';
import { createAgentServer } from '../lib/server.mjs';

const KEY = randomBytes(32).toString('hex');
const REFUSAL = 'This till service answers only the account it runs as.';

/**
 * The till service in this process with a lookup that answers `uidFound`
 * and notes the client port of each connection it is asked about. A port
 * taken in between is tried again with another.
 */
async function startService(uidFound) {
  const lookups = [];
  const logged = [];
  const peerUid = (socket) => {
    lookups.push(socket.remotePort);
    return ok(uidFound);
  };
  const till = { guard: () => ({ open_orders: 0, card_busy: false, idle_ms: 0, local_minutes: 0 }) };
  for (let attempt = 0; ; attempt += 1) {
    const port = await freePort();
    const settings = { port, device: 'till-1', role: 'till', store: 'store-7', stations: [], currency: 'EUR', uiDist: '/nonexistent' };
    const server = createAgentServer({ settings, shellKey: KEY, till, signIn: {}, events: new EventEmitter(), log: (line) => logged.push(line), peerUid });
    const listened = await new Promise((resolve) => {
      server.once('error', resolve);
      server.listen(port, '127.0.0.1', () => resolve(null));
    });
    if (listened === null) return { server, port, lookups, logged };
    if (attempt === 2 || listened.code !== 'EADDRINUSE') throw listened;
  }
}

/** A health probe as the shell makes it: HTTP/1.0 on a fresh connection; resolves with the raw answer. */
function probe(port, challenge) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1');
    let text = '';
    socket.setTimeout(3000, () => socket.destroy(new Error('no answer in time')));
    socket.setEncoding('latin1');
    socket.on('connect', () => socket.write(`GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Larko-Shell-Challenge: ${challenge}\r\n\r\n`));
    socket.on('data', (chunk) => (text += chunk));
    socket.on('error', reject);
    socket.on('close', () => resolve(text));
  });
}

/**
 * Makes `requests` one after another on one kept-alive connection, as far
 * as the service keeps it open; each answer notes the client port it came on.
 */
async function onOneConnection(port, requests) {
  const agent = new Agent({ keepAlive: true, maxSockets: 1 });
  try {
    const answers = [];
    for (const { method = 'GET', path, headers = {} } of requests) {
      answers.push(
        await new Promise((resolve, reject) => {
          const req = request({ host: '127.0.0.1', port, method, path, headers, agent }, (response) => {
            let text = '';
            response.setEncoding('utf8');
            response.on('data', (chunk) => (text += chunk));
            response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, text, client: req.socket.localPort }));
          });
          req.setTimeout(3000, () => req.destroy(new Error('no answer in time')));
          req.on('error', reject);
          req.end();
        }),
      );
    }
    return answers;
  } finally {
    agent.destroy();
  }
}

describe('the account lookup', () => {
  let own;
  let foreign;
  before(async () => {
    own = await startService(process.getuid());
    foreign = await startService(process.getuid() + 1);
  });
  after(() => {
    for (const service of [own, foreign]) service?.server.close();
  });

  test('is never made for health probes, and each probe is proven', async () => {
    for (const service of [own, foreign]) {
      for (let i = 0; i < 5; i += 1) {
        const challenge = randomBytes(16).toString('hex');
        const answer = await probe(service.port, challenge);
        assert.match(answer, /^HTTP\/1\.[01] 200 /);
        assert.ok(answer.includes(`\r\nx-larko-shell-proof: ${shellProof(KEY, challenge, service.port)}\r\n`), answer);
        assert.ok(answer.endsWith('\r\n\r\n{"ok":true}'), answer);
      }
      assert.deepEqual(service.lookups, []);
    }
  });

  test('is made once per connection for every other request', async () => {
    const cases = [
      ['two requests', [{ path: '/api/menu' }, { path: '/status' }]],
      ['a probe first', [{ path: '/health' }, { path: '/api/info' }, { path: '/api/menu' }]],
      ['a probe between', [{ path: '/status' }, { method: 'HEAD', path: '/health' }, { path: '/api/info' }]],
      // Only the probe's own request is spared the lookup.
      ['the health path with a query', [{ path: '/health?x=1' }]],
      ['the health path posted', [{ method: 'POST', path: '/health' }]],
    ];
    for (const [name, requests] of cases) {
      own.lookups.length = 0;
      const answers = await onOneConnection(own.port, requests);
      const expected = requests.map(({ method }) => (method === 'POST' ? 405 : 200));
      assert.deepEqual(answers.map((answer) => answer.status), expected, name);
      assert.equal(new Set(answers.map((answer) => answer.client)).size, 1, `${name}: one connection`);
      assert.deepEqual(own.lookups, [answers[0].client], name);
    }
  });

  test('made after a probe on the same connection refuses another account from there on', async () => {
    foreign.lookups.length = 0;
    const challenge = randomBytes(16).toString('hex');
    const [health, refused] = await onOneConnection(foreign.port, [
      { path: '/health', headers: { 'X-Larko-Shell-Challenge': challenge } },
      { path: '/api/info' },
    ]);
    assert.equal(health.status, 200);
    assert.equal(health.headers['x-larko-shell-proof'], shellProof(KEY, challenge, foreign.port));
    assert.deepEqual([refused.status, refused.headers.connection, refused.text], [403, 'close', REFUSAL]);
    assert.equal(refused.client, health.client, 'one connection');
    assert.deepEqual(foreign.lookups, [health.client]);
    assert.deepEqual(foreign.logged, [`refused a connection: it comes from another account (uid ${process.getuid() + 1})`]);
  });
});
