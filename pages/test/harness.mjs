// Shared fixtures of the page tests: a throwaway server for pages/, a fake
// cloud for the claim lookup, a stand-in for the shell's command interface and
// the system Chromium driven by playwright-core. Imported by the *.test.mjs
// files; it holds no tests of its own.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const PAGES_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const ARTIFACTS_DIR = path.resolve(PAGES_DIR, '..', 'test-artifacts', 'setup');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

function close(server) {
  return new Promise((resolve) => {
    server.closeAllConnections?.();
    server.close(() => resolve());
  });
}

/// Serves the files directly in pages/ (no subfolders) at
/// http://127.0.0.1:{port}/{name}, as the shell serves them from its scheme.
export async function startPageServer() {
  const served = [];
  const server = http.createServer(async (req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname.slice(1));
    served.push(name);
    if (!/^[A-Za-z0-9._-]+$/.test(name) || name.startsWith('.')) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(path.join(PAGES_DIR, name));
      res.writeHead(200, {
        'content-type': CONTENT_TYPES[path.extname(name)] ?? 'application/octet-stream',
        'cache-control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  const port = await listen(server);
  return { origin: `http://127.0.0.1:${port}`, port, served, close: () => close(server) };
}

/// Answers of the fake cloud, chosen by the linking code sent.
export const CLOUD_ANSWERS = {
  'GOOD-0001': { status: 200, json: { store: 's004', name: 'Corner Café', brand: 'Larko Burgers', replaces_identity: false } },
  'TAKE-OVER': { status: 200, json: { store: 's007', name: '', brand: '', replaces_identity: true } },
  'MARK-UP00': {
    status: 200,
    json: {
      store: 's009',
      name: '<img src=x onerror="window.__pwned=1"><b>Bold</b>',
      brand: '<i>Brand</i> & Co',
      replaces_identity: false,
    },
  },
  'WAIT-0001': {
    status: 200,
    delayMs: 400,
    json: { store: 's004', name: 'Corner Café', brand: 'Larko Burgers', replaces_identity: false },
  },
  'GONE-0404': { status: 404, json: { error: 'not found' } },
  'SLOW-0429': { status: 429, json: { error: 'slow down' } },
  'FAIL-0500': { status: 500, json: { error: 'database down', retry: true } },
  'HTML-0500': { status: 500, text: '<html><body>Internal error</body></html>', type: 'text/html' },
  'NOST-0200': { status: 200, json: { name: 'No store here' } },
  // Sends the lookup on to a path that would find a store: a page that
  // follows redirects would go on to confirm it.
  'MOVE-0307': { status: 307, location: '/moved/setup/claim-lookup' },
};

/// A fake of the cloud's claim lookup. Any path ending in
/// /setup/claim-lookup answers; CORS preflights are answered as a cloud must,
/// since the page comes from another origin. Every request is recorded.
export async function startFakeCloud() {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      requests.push({ method: req.method, url: req.url, headers: { ...req.headers }, body });
      const cors = {
        'access-control-allow-origin': '*',
        'access-control-allow-methods': 'POST',
        'access-control-allow-headers': 'content-type',
      };
      if (req.method === 'OPTIONS') {
        res.writeHead(204, cors).end();
        return;
      }
      if (req.method !== 'POST' || !new URL(req.url, 'http://x').pathname.endsWith('/setup/claim-lookup')) {
        res.writeHead(405, cors).end();
        return;
      }
      let code = '';
      try {
        code = JSON.parse(body).code;
      } catch {
        // Answered below as an unknown code.
      }
      const moved = req.url.startsWith('/moved/');
      const answer = moved
        ? CLOUD_ANSWERS['GOOD-0001']
        : CLOUD_ANSWERS[code] ?? { status: 404, json: { error: 'unknown code' } };
      const send = () => {
        if (answer.location) {
          res.writeHead(answer.status, { ...cors, location: answer.location }).end();
        } else if (answer.json !== undefined) {
          res.writeHead(answer.status, { ...cors, 'content-type': 'application/json' });
          res.end(JSON.stringify(answer.json));
        } else {
          res.writeHead(answer.status, { ...cors, 'content-type': answer.type });
          res.end(answer.text);
        }
      };
      if (answer.delayMs) setTimeout(send, answer.delayMs);
      else send();
    });
  });
  const port = await listen(server);
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    port,
    /// The POSTs only (preflights left out).
    lookups: () => requests.filter((r) => r.method === 'POST'),
    requests,
    reset: () => requests.splice(0),
    close: () => close(server),
  };
}

/// A port on 127.0.0.1 that nothing listens on: the "no answer" cloud.
export async function closedPort() {
  const server = http.createServer();
  const port = await listen(server);
  await close(server);
  return port;
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export const SHELL_CONTEXT = Object.freeze({
  default_cloud: 'https://cloud.larko.example',
  host: 'Front Counter #2',
  platform: 'linux',
  version: '0.2.58',
  config_path: '/home/till/.config/larko/config.json',
});

/// Opens the setup page in a fresh browser context.
///   shell: false for the design preview (no command interface), otherwise
///     { context, contextHeld, saveError, saveHangs } for the stand-in shell;
///     contextHeld keeps setup_context unanswered until the test calls
///     window.__releaseContext(); saveError is the text setup_save rejects
///     with (changeable later through window.__shellSaveError), saveHangs
///     keeps setup_save pending.
///   colorScheme: 'light' or 'dark'; viewport: the window's size.
/// Answers { page, context, shellCalls(), pageErrors, consoleMessages, browserRequests }.
export async function openSetup(browser, pageServer, options = {}) {
  const {
    shell = {},
    colorScheme = 'light',
    viewport = { width: 1280, height: 800 },
  } = options;
  const context = await browser.newContext({ viewport, colorScheme, reducedMotion: 'reduce' });
  if (shell !== false) {
    await context.addInitScript((opts) => {
      const calls = [];
      window.__shellCalls = calls;
      window.__shellSaveError = opts.saveError ?? null;
      window.larkoShell = {
        invoke(command, args) {
          calls.push({ command, args: JSON.parse(JSON.stringify(args ?? null)) });
          if (command === 'setup_context') {
            if (!opts.contextHeld) return Promise.resolve(opts.context);
            return new Promise((resolve) => {
              window.__releaseContext = () => resolve(opts.context);
            });
          }
          if (command === 'setup_save') {
            if (opts.saveHangs) return new Promise(() => {});
            if (window.__shellSaveError !== null) return Promise.reject(window.__shellSaveError);
            return Promise.resolve(null);
          }
          return Promise.reject(`command ${command} not allowed`);
        },
      };
    }, { context: SHELL_CONTEXT, ...shell });
  }
  const page = await context.newPage();
  const pageErrors = [];
  const consoleMessages = [];
  const browserRequests = [];
  page.on('pageerror', (e) => pageErrors.push(e));
  page.on('console', (m) => consoleMessages.push(m));
  page.on('request', (r) => browserRequests.push({ method: r.method(), url: r.url() }));
  await page.goto(`${pageServer.origin}/setup.html`);
  await waitStep(page, 'welcome');
  if (shell !== false) await page.waitForFunction(() => window.__shellCalls.length > 0);
  return {
    page,
    context,
    pageErrors,
    consoleMessages,
    browserRequests,
    shellCalls: () => page.evaluate(() => window.__shellCalls),
    close: () => context.close(),
  };
}

// ---- Page moves shared by the tests ----

/// The members the setup page writes on every way in.
export const COMMON_FIELDS = Object.freeze({
  port: 7101,
  host: '0.0.0.0',
  security: 'ed25519',
  mdns: true,
  kiosk: true,
  tillIndex: 1,
  tillCount: 9,
});

export const step = (page) => page.evaluate(() => document.body.dataset.step);

/// Waits until the step is shown and, except while saving, the page has
/// moved the focus into it (30 ms later), so that the test's own typing is
/// not interrupted by that move.
export async function waitStep(page, name) {
  await page.waitForFunction((n) => {
    if (document.body.dataset.step !== n) return false;
    return n === 'saving' || document.querySelector(`section[data-step="${n}"]`).contains(document.activeElement);
  }, name);
}

export async function chooseWay(page, way) {
  await page.click(`.choice[data-way="${way}"]`);
  await waitStep(page, way === 'code' ? 'code' : 'type');
}

/// Types a code (as a person would, key by key) and sets the cloud address.
export async function enterCode(page, code, cloudAddress) {
  if (cloudAddress !== undefined) {
    await page.evaluate(() => {
      document.querySelector('#advanced').open = true;
    });
    await page.fill('#cloud', cloudAddress);
  }
  await page.fill('#code', '');
  await page.type('#code', code);
}

/// Types at the end of a field's text, as after tapping behind it.
/// (Playwright's own type() puts the caret first when it moves the focus.)
export async function typeAtEnd(page, selector, text) {
  await page.$eval(selector, (input) => {
    input.focus();
    input.setSelectionRange(input.value.length, input.value.length);
  });
  await page.keyboard.type(text);
}

export async function pressAtEnd(page, selector, key) {
  await page.$eval(selector, (input) => {
    input.focus();
    input.setSelectionRange(input.value.length, input.value.length);
  });
  await page.keyboard.press(key);
}

/// Message line and details of a step ('code' or 'type').
export async function messageOf(page, stepName) {
  return page.evaluate((s) => {
    const box = document.querySelector(`#${s}-message`);
    const disclosure = box.querySelector('.message-details');
    return {
      shown: !box.hidden,
      text: box.querySelector('.message-text').textContent,
      details: box.querySelector('.details-text').textContent,
      detailsShown: !disclosure.hidden,
    };
  }, stepName);
}

/// The config of the last setup_save call.
export async function lastSaved(shellCalls) {
  const saves = (await shellCalls()).filter((c) => c.command === 'setup_save');
  return saves.at(-1)?.args?.config;
}
