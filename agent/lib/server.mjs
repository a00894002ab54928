// The till service: the shell's health probe and status request, the JSON
// API that the till screens use, their event stream and the screen pages.
import { createServer } from 'node:http';
import { CATEGORIES, MENU, STATIONS } from './menu.mjs';
import { peerUid as peerUidInTable } from './peer.mjs';
import { shellProof } from './proof.mjs';
import { ok } from './result.mjs';
import { hostAllowed, readJson, sendJson, sendResult, sendText, serveStatic } from './http.mjs';

/** Screen paths of the station roles and the customer display, and their pages. */
export const SCREENS = {
  '/': 'index.html',
  '/kds': 'kds.html',
  '/board': 'board.html',
  '/customer-display': 'customer-display.html',
};

const MAX_EVENT_CLIENTS = 32;
const PING_MS = 25000;
/** How many distinct reasons for refusing a connection are logged; the rest are not. */
const LOGGED_REFUSALS = 16;

const OTHER_ACCOUNT = 'This till service answers only the account it runs as.';

/** The stations named in a "stations=a,b" query value; none means all. */
function stationList(value) {
  return (value ?? '').split(',').map((s) => s.trim()).filter((s) => s !== '');
}

/**
 * Builds the HTTP server (not yet listening).
 * @param {object} agent
 * @param {ReturnType<import('./config.mjs').settingsFrom>['value']} agent.settings
 * @param {string} agent.shellKey the key of the health proof; empty: no proof
 * @param {import('./till.mjs').Till} agent.till
 * @param {import('./signin.mjs').SignIn} agent.signIn
 * @param {import('node:events').EventEmitter} agent.events 'event' carries what pages should know at once
 * @param {(line: string) => void} agent.log
 * @param {(socket: import('node:net').Socket) => ReturnType<typeof peerUidInTable>} [agent.peerUid]
 *   the account of a connection's peer; the kernel's socket table unless a test gives its own
 */
export function createAgentServer({ settings, shellKey, till, signIn, events, log, peerUid = peerUidInTable }) {
  const { port } = settings;
  let eventClients = 0;

  // Another account on this machine can reach 127.0.0.1 too; it gets no
  // answer but a refusal. Decided once per connection, at its first request
  // that needs it, while the peer waits for the answer and so still holds
  // its socket (one that has let it go already is not found, and refused).
  const uid = process.getuid();
  const ownAccount = new WeakMap();
  const refusals = new Set();
  const noteRefusal = (reason) => {
    if (refusals.has(reason) || refusals.size >= LOGGED_REFUSALS) return;
    refusals.add(reason);
    log(`refused a connection: ${reason}${refusals.size === LOGGED_REFUSALS ? ' (further reasons are not logged)' : ''}`);
  };
  const decide = async (socket) => {
    try {
      const found = await peerUid(socket);
      if (found.ok && found.value === uid) return true;
      noteRefusal(found.ok ? `it comes from another account (uid ${found.value})` : `its account is not known: ${found.error}`);
    } catch (error) {
      noteRefusal(`its account is not known: ${error.message}`);
    }
    return false;
  };
  const fromOwnAccount = (socket) => {
    let decision = ownAccount.get(socket);
    if (!decision) {
      decision = decide(socket);
      ownAccount.set(socket, decision);
    }
    return decision;
  };

  const health = (req, res) => {
    const challenge = req.headers['x-larko-shell-challenge'];
    const headers = {};
    if (shellKey && typeof challenge === 'string' && challenge !== '') {
      headers['x-larko-shell-proof'] = shellProof(shellKey, challenge, port);
    }
    sendJson(res, 200, { ok: true }, headers);
  };

  const status = (req, res) => {
    const body = { device: settings.device, role: settings.role, update_guard: till.guard() };
    if (settings.store) body.store = settings.store;
    sendJson(res, 200, body);
  };

  const eventStream = (req, res) => {
    if (eventClients >= MAX_EVENT_CLIENTS) return sendText(res, 503, 'Too many screens are listening; try again.');
    eventClients += 1;
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', 'X-Content-Type-Options': 'nosniff' });
    res.write('retry: 2000\n\n');
    const send = (event) => res.write(`data: ${JSON.stringify(event)}\n\n`);
    const ping = setInterval(() => res.write(': ping\n\n'), PING_MS);
    events.on('event', send);
    res.on('close', () => {
      eventClients -= 1;
      clearInterval(ping);
      events.off('event', send);
    });
  };

  /** A page that goes away before its capture is answered cancels the capture. */
  const cancelIfGone = (kind, res) =>
    res.on('close', () => {
      if (!res.writableFinished) signIn.cancel(kind);
    });

  // [method, path pattern, handler(match, body, req, res, url) -> result | undefined when it answered itself]
  const routes = [
    ['GET', /^\/health$/, (m, b, req, res) => health(req, res)],
    ['GET', /^\/status$/, (m, b, req, res) => status(req, res)],
    ['GET', /^\/api\/events$/, (m, b, req, res) => eventStream(req, res)],
    ['GET', /^\/api\/info$/, () =>
      ok({ device: settings.device, role: settings.role, store: settings.store, port, stations: settings.stations, allStations: STATIONS, currency: settings.currency })],
    ['GET', /^\/api\/menu$/, () => ok({ categories: CATEGORIES, items: MENU })],
    ['POST', /^\/api\/activity$/, () => (till.markActivity(), ok({}))],
    ['GET', /^\/api\/orders$/, () => ok(till.active())],
    ['POST', /^\/api\/orders$/, () => till.create()],
    ['GET', /^\/api\/orders\/([^/]+)$/, (m) => till.get(m[1])],
    ['POST', /^\/api\/orders\/([^/]+)\/items$/, (m, b) => till.addItem(m[1], b.item, b.qty ?? 1)],
    ['POST', /^\/api\/orders\/([^/]+)\/lines\/(\d+)$/, (m, b) => till.setQty(m[1], Number(m[2]), b.qty)],
    ['POST', /^\/api\/orders\/([^/]+)\/pay$/, (m, b) => till.pay(m[1], b.method)],
    ['POST', /^\/api\/orders\/([^/]+)\/close$/, (m) => till.close(m[1])],
    ['POST', /^\/api\/orders\/([^/]+)\/void$/, (m) => till.void(m[1])],
    ['POST', /^\/api\/current$/, (m, b) => till.select(typeof b.id === 'string' ? b.id : null)],
    ['GET', /^\/api\/customer$/, () => ok({ device: settings.device, currency: settings.currency, order: till.current() })],
    ['GET', /^\/api\/kitchen$/, (m, b, req, res, url) => ok(till.tickets(stationList(url.searchParams.get('stations'))))],
    ['POST', /^\/api\/kitchen\/([^/]+)\/bump$/, (m, b) =>
      till.bump(m[1], Array.isArray(b.stations) ? b.stations.filter((s) => typeof s === 'string') : [])],
    ['GET', /^\/api\/signin$/, () => ok(signIn.overview())],
    ['POST', /^\/api\/signin\/signout$/, () => signIn.signOut()],
    ['POST', /^\/api\/signin\/forget$/, (m, b) => signIn.forget(b.staff, typeof b.kind === 'string' ? b.kind : null)],
    ['POST', /^\/api\/signin\/(\w+)\/status$/, (m) => signIn.status(m[1])],
    ['POST', /^\/api\/signin\/(\w+)\/enroll$/, (m, b, req, res) => (cancelIfGone(m[1], res), signIn.enroll(m[1], b.staff))],
    ['POST', /^\/api\/signin\/(\w+)\/identify$/, (m, b, req, res) => (cancelIfGone(m[1], res), signIn.identify(m[1]))],
    ['POST', /^\/api\/signin\/(\w+)\/touch$/, (m, b) => signIn.touch(m[1], b.finger)],
    ['POST', /^\/api\/signin\/(\w+)\/cancel$/, (m) => signIn.cancel(m[1])],
  ];

  const handle = async (req, res) => {
    // The health probe's proof needs no account check: it is the HMAC of the
    // caller's own challenge, of use only to a program serving the till's
    // address to this shell, and the shell holds the till's address for as
    // long as its key exists. Not looking the peer up spares the kernel a
    // walk of its whole socket table on every probe.
    const probe = req.url === '/health' && (req.method === 'GET' || req.method === 'HEAD');
    if (!probe && !(await fromOwnAccount(req.socket))) return sendText(res, 403, OTHER_ACCOUNT, { Connection: 'close' });
    if (!hostAllowed(req.headers.host, port)) return sendText(res, 421, 'This till service answers only to 127.0.0.1.');
    let url;
    try {
      url = new URL(req.url, `http://127.0.0.1:${port}`);
    } catch {
      return sendText(res, 400, 'Bad address.');
    }
    // Decoding is left to the static file check, so "%2e%2e" cannot slip past it as a name.
    const rawPath = req.url.split('?')[0];
    const pathname = url.pathname;
    let allowed = null;
    for (const [method, pattern, handler] of routes) {
      const match = pattern.exec(pathname);
      if (!match) continue;
      if (method !== req.method && !(method === 'GET' && req.method === 'HEAD')) {
        allowed = method;
        continue;
      }
      let body = {};
      if (method === 'POST') {
        const read = await readJson(req);
        if (!read.ok) return sendText(res, read.status, read.error, read.status === 413 ? { Connection: 'close' } : {});
        body = read.value;
      }
      const result = await handler(match, body, req, res, url);
      if (result !== undefined && !res.headersSent && !res.destroyed) sendResult(res, result);
      return;
    }
    if (allowed) return sendText(res, 405, 'That request is not taken here.', { Allow: allowed });
    if (pathname.startsWith('/api/')) return sendText(res, 404, 'There is no such request in the till service.');
    if (req.method !== 'GET' && req.method !== 'HEAD') return sendText(res, 405, 'That request is not taken here.', { Allow: 'GET, HEAD' });
    const screen = SCREENS[pathname];
    return serveStatic(req, res, settings.uiDist, screen ? `/${screen}` : rawPath);
  };

  const server = createServer((req, res) => {
    handle(req, res).catch((error) => {
      log(`request ${req.method} ${req.url.split('?')[0]} failed: ${error.stack ?? error}`);
      if (!res.headersSent) sendText(res, 500, 'Something went wrong in the till service.');
      else res.destroy();
    });
  });
  return server;
}
