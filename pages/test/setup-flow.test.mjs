// The setup page as a person uses it: the three ways in, the claim lookup
// against a fake cloud, the offline checks, back moves, saving and its failure,
// and the design preview outside the shell.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  COMMON_FIELDS,
  SHELL_CONTEXT,
  chooseWay,
  closedPort,
  enterCode,
  lastSaved,
  launchBrowser,
  messageOf,
  openSetup,
  pressAtEnd,
  startFakeCloud,
  startPageServer,
  step,
  typeAtEnd,
  waitStep,
} from './harness.mjs';

let browser;
let pages;
let cloud;
let deadPort;
const open = [];

before(async () => {
  pages = await startPageServer();
  cloud = await startFakeCloud();
  deadPort = await closedPort();
  browser = await launchBrowser();
});

afterEach(async () => {
  for (const session of open.splice(0)) {
    assert.deepEqual(session.pageErrors, [], 'no script errors on the page');
    await session.close();
  }
  cloud.reset();
});

after(async () => {
  await browser?.close();
  await cloud?.close();
  await pages?.close();
});

async function setup(options) {
  const session = await openSetup(browser, pages, options);
  open.push(session);
  return session;
}

const TEXT = {
  joinHint: 'Next, Larko Till asks for the join code shown on an existing till (Add a device).',
  offlineHint: 'This device starts the store on its own. Add more devices later with Join a till on this network.',
  codeHint: "This is the first device of the store; it keeps the store's keys. A till is the usual choice.",
  wrongCode:
    'That code is wrong, already used or expired. Create a new one in HQ (your store → Connect a till) and type it here.',
  tooManyCodes: 'Too many wrong codes from this network. Wait 15 minutes, then try again.',
  cannotCheck: "Larko couldn't check the code right now. Try again in a minute.",
  cannotReach:
    "Can't reach Larko. Check this device's internet connection, then try again. No internet here? Go back and choose Set up offline.",
  badAddress: "The Larko address under Advanced can't be used. Correct it or clear it, then try again.",
  saveFailed:
    "This device couldn't save its setup. Restart Larko Till and try again; if it happens again, contact support.",
  warning:
    "This store already has a linked till. To add another device to a store that is running, go back and choose Join a till on this network. Continue only if this device replaces the store's first till.",
};

const COMMON = COMMON_FIELDS;

/// Splits a saved config into its device name and the rest, so that names
/// with a fresh tag can be matched by pattern and the rest compared whole.
function splitDevice(config) {
  const { device, ...rest } = config;
  return { device, rest };
}

async function lookUp(page, code, address = cloud.origin) {
  await enterCode(page, code, address);
  await page.click('#code-continue');
  await page.waitForFunction(() => {
    const box = document.querySelector('#code-message');
    return document.body.dataset.step === 'confirm' || !box.hidden;
  });
  if ((await step(page)) === 'confirm') await waitStep(page, 'confirm');
}

async function finish(page) {
  await page.click('#type-finish');
  await page.waitForFunction(() => {
    const box = document.querySelector('#type-message');
    return document.body.dataset.step === 'saving' || !box.hidden;
  });
}

async function savedAfterFinish(session) {
  await finish(session.page);
  await waitStep(session.page, 'saving');
  await session.page.waitForFunction(
    () => window.__shellCalls.filter((c) => c.command === 'setup_save').length > 0,
  );
  return lastSaved(session.shellCalls);
}

test('on load the page asks for the setup context and shows its cloud address', async () => {
  const session = await setup();
  const calls = await session.shellCalls();
  assert.deepEqual(calls[0], { command: 'setup_context', args: {} });
  await session.page.waitForFunction((want) => document.querySelector('#cloud').value === want, SHELL_CONTEXT.default_cloud);
  assert.equal(await step(session.page), 'welcome');
  assert.equal(await session.page.textContent('h1:visible'), 'Welcome to Larko Till');
});

test('the fixed texts of the steps', async () => {
  const { page } = await setup();
  const texts = (selector) =>
    page.$$eval(selector, (els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim()));
  const cases = [
    ['title', () => page.title(), 'Larko Till · Set up'],
    ['headings', () => texts('section h1'), [
      'Welcome to Larko Till',
      'Enter the linking code',
      'Link this device to',
      'What is this device?',
      'Setting up this device…',
    ]],
    ['welcome line', () => texts('#step-welcome .lead'), ["Let's connect this device to your store. It takes about a minute."]],
    ['welcome choices', () => texts('.choice .choice-title, .choice .choice-text'), [
      'Link to a store with a code',
      'In HQ, open your store and choose Connect a till. Type the code it shows.',
      'Join a till on this network',
      'Add a kitchen screen, menu board or another till to a store that is already running here.',
      'No internet? Set up offline',
      'Start trading now and link to HQ when the internet is back.',
    ]],
    ['code step labels', () => texts('#step-code .field-label, #advanced summary'), ['Linking code', 'Advanced', 'Larko address']],
    ['roles', () => texts('.role .choice-title, .role .choice-text'), [
      'Till', 'Take orders and payments',
      'Kitchen screen', 'Show tickets to the kitchen',
      'Menu board', 'Show the menu on a TV',
    ]],
    ['stations', () => texts('.chip'), ['All stations', 'Make', 'Oven', 'Fryer', 'Pass', 'Bar']],
    ['station values', () => page.$$eval('.chip', (cs) => cs.map((c) => c.dataset.station)), ['', 'make', 'oven', 'fryer', 'dispatch', 'bar']],
    ['buttons', () => texts('.actions button'), ['Back', 'Continue', 'Back', 'Yes, link it', 'Back', 'Finish setup']],
  ];
  for (const [name, read, want] of cases) assert.deepEqual(await read(), want, name);
});

test('linking with a code: lookup, confirm, device type, saved object', async () => {
  const session = await setup();
  const { page } = session;
  await chooseWay(page, 'code');
  await lookUp(page, 'good0001');

  assert.equal(await step(page), 'confirm');
  assert.equal(await page.textContent('#store-name'), 'Corner Café');
  assert.equal(await page.textContent('#store-line'), 'Larko Burgers · store s004');
  assert.equal(await page.isVisible('#replaces-warning'), false);

  await page.click('#confirm-link');
  await waitStep(page, 'type');
  assert.equal(await page.textContent('#type-hint'), TEXT.codeHint);
  assert.equal(await page.isVisible('#offline-fields'), false);
  assert.deepEqual(
    await page.$$eval('.role', (bs) => bs.map((b) => [b.dataset.role, b.disabled, b.getAttribute('aria-pressed')])),
    [['till', false, 'true'], ['kds', false, 'false'], ['board', false, 'false']],
  );

  const config = await savedAfterFinish(session);
  assert.deepEqual(config, {
    ...COMMON,
    device: 's004-till1',
    role: 'till',
    staff: 'till',
    store: 's004',
    createStore: true,
    cloud: { url: cloud.origin.replace(/^http/, 'ws'), claim: 'GOOD-0001' },
  });
  assert.equal(await page.textContent('#step-saving h1'), 'Setting up this device…');
  assert.equal(await page.textContent('#step-saving .lead'), 'Larko Till restarts and opens in a moment.');
});

test('linking with a code names devices after role and replaced identity', async () => {
  const cases = [
    { code: 'TAKEOVER', role: 'till', stations: [], device: /^s007-till1-[0-9a-z]{4}$/, warning: true },
    { code: 'TAKEOVER', role: 'kds', stations: ['make', 'bar'], device: /^s007-kds-[0-9a-z]{4}$/, warning: true },
    { code: 'GOOD0001', role: 'kds', stations: [], device: /^s004-kds-[0-9a-z]{4}$/, warning: false },
    { code: 'GOOD0001', role: 'board', stations: [], device: /^s004-board-[0-9a-z]{4}$/, warning: false },
  ];
  for (const c of cases) {
    const session = await setup();
    const { page } = session;
    await chooseWay(page, 'code');
    await lookUp(page, c.code);
    assert.equal(await step(page), 'confirm', c.code);
    assert.equal(await page.isVisible('#replaces-warning'), c.warning, c.code);
    if (c.warning) {
      assert.equal(await page.textContent('#store-name'), 's007', 'an empty name shows the store');
      assert.equal(await page.textContent('#store-line'), 'Store s007');
      assert.equal((await page.textContent('#replaces-warning')).replace(/\s+/g, ' '), TEXT.warning);
      assert.deepEqual(await page.$$eval('#replaces-warning strong', (s) => s.map((e) => e.textContent)), [
        'add another device',
        'Join a till on this network',
        'replaces',
      ]);
    }
    await page.click('#confirm-link');
    await waitStep(page, 'type');
    await page.click(`.role[data-role="${c.role}"]`);
    assert.equal(await page.isVisible('#stations'), c.role === 'kds');
    for (const station of [...c.stations].reverse()) await page.click(`.chip[data-station="${station}"]`);

    const { device, rest } = splitDevice(await savedAfterFinish(session));
    assert.match(device, c.device, `${c.code} ${c.role}`);
    const want = {
      ...COMMON,
      role: c.role,
      staff: c.role,
      store: device.split('-')[0],
      createStore: true,
      cloud: { url: cloud.origin.replace(/^http/, 'ws'), claim: normalised(c.code) },
    };
    if (c.stations.length > 0) want.screenStations = c.stations;
    assert.deepEqual(rest, want, `${c.code} ${c.role}`);
  }
});

function normalised(code) {
  return `${code.slice(0, 4)}-${code.slice(4)}`;
}

test('kitchen station chips: all stations until one is chosen, toggles, all clears', async () => {
  const { page } = await setup();
  await chooseWay(page, 'join');
  assert.equal(await page.isVisible('#stations'), false);
  await page.click('.role[data-role="kds"]');
  assert.equal(await page.textContent('.stations-question'), 'Which stations does this screen show?');
  const pressed = () => page.$$eval('.chip[aria-pressed="true"]', (cs) => cs.map((c) => c.textContent));
  assert.deepEqual(await pressed(), ['All stations']);
  await page.click('.chip[data-station="dispatch"]');
  await page.click('.chip[data-station="oven"]');
  assert.deepEqual(await pressed(), ['Oven', 'Pass']);
  await page.click('.chip[data-station="oven"]');
  assert.deepEqual(await pressed(), ['Pass']);
  await page.click('.chip[data-station=""]');
  assert.deepEqual(await pressed(), ['All stations']);
  await page.click('.role[data-role="till"]');
  assert.equal(await page.isVisible('#stations'), false);
});

test('joining a till on this network', async () => {
  const session = await setup();
  const { page } = session;
  await chooseWay(page, 'join');
  assert.equal(await page.textContent('#type-hint'), TEXT.joinHint);
  assert.equal(await page.isVisible('#offline-fields'), false);
  await page.click('.role[data-role="kds"]');
  await page.click('.chip[data-station="fryer"]');

  const { device, rest } = splitDevice(await savedAfterFinish(session));
  assert.match(device, /^front-counter-2-kds-[0-9a-z]{4}$/);
  assert.deepEqual(rest, {
    ...COMMON,
    role: 'kds',
    staff: 'kds',
    store: 'pending',
    screenStations: ['fryer'],
    cloud: { url: 'wss://cloud.larko.example' },
  });
  assert.deepEqual(cloud.requests, [], 'joining makes no cloud request');
});

test('offline: only a till, optional store ID and code', async () => {
  const session = await setup();
  const { page } = session;
  await chooseWay(page, 'offline');
  assert.equal(await page.textContent('#type-hint'), TEXT.offlineHint);
  assert.deepEqual(
    await page.$$eval('.role', (bs) => bs.map((b) => [b.dataset.role, b.disabled, b.getAttribute('aria-pressed')])),
    [['till', false, 'true'], ['kds', true, 'false'], ['board', true, 'false']],
  );
  assert.equal(await page.isVisible('#offline-fields'), true);
  assert.equal(await page.getAttribute('#offline-fields', 'open'), null, 'collapsed at first');
  assert.equal(await page.textContent('#offline-fields summary'), 'Have a store ID and linking code from HQ?');
  await page.click('#offline-fields summary');
  assert.equal(await page.textContent('#offline-fields .section-text'), 'Enter them and this till links itself when the internet is back.');
  assert.equal(await page.getAttribute('#offline-store', 'placeholder'), 'Store ID, e.g. s004');
  assert.equal(await page.getAttribute('#offline-code', 'placeholder'), 'Linking code');

  // The checks, each shown on this step; typing clears the message.
  const refusals = [
    ['Main Street', 'abcd1234', 'The store ID can only use letters, numbers and dashes.'],
    ['s004', 'abc', 'Type the 8-character linking code from HQ too, or leave both empty.'],
  ];
  for (const [store, code, message] of refusals) {
    await page.fill('#offline-store', store);
    await page.fill('#offline-code', '');
    await page.type('#offline-code', code);
    await finish(page);
    assert.equal(await step(page), 'type');
    assert.deepEqual(await messageOf(page, 'type'), { shown: true, text: message, details: '', detailsShown: false });
    await pressAtEnd(page, '#offline-code', 'Backspace');
    assert.equal((await messageOf(page, 'type')).shown, false, 'typing clears the message');
  }
  assert.equal(await lastSaved(session.shellCalls), undefined, 'nothing saved after a failed check');

  await page.fill('#offline-store', '  S004 ');
  await page.fill('#offline-code', '');
  await page.type('#offline-code', 'abcd 1234');
  assert.equal(await page.inputValue('#offline-code'), 'ABCD-1234');
  assert.deepEqual(await savedAfterFinish(session), {
    ...COMMON,
    device: 's004-till1',
    role: 'till',
    staff: 'till',
    store: 's004',
    createStore: true,
    cloud: { url: 'wss://cloud.larko.example', claim: 'ABCD-1234' },
  });
});

test('offline with nothing typed starts a local store', async () => {
  const session = await setup();
  await chooseWay(session.page, 'offline');
  const { device, rest } = splitDevice(await savedAfterFinish(session));
  assert.match(rest.store, /^local-[0-9a-z]{8}$/);
  assert.equal(device, `${rest.store}-till1`);
  assert.deepEqual(rest, {
    ...COMMON,
    role: 'till',
    staff: 'till',
    store: rest.store,
    createStore: true,
    cloud: { url: 'wss://cloud.larko.example' },
  });
});

test('the code field: normalised while typing, Continue only for a complete code, Enter presses it', async () => {
  const { page } = await setup();
  await chooseWay(page, 'code');
  assert.equal(await page.getAttribute('#code', 'placeholder'), 'XXXX-XXXX');
  assert.equal(await page.getAttribute('#code', 'maxlength'), '9');
  assert.equal(await page.textContent('#step-code .lead'), 'From HQ: your store → Connect a till. The code works once and lasts 24 hours.');
  assert.equal(await page.getAttribute('#advanced', 'open'), null, 'Advanced starts collapsed');

  await page.type('#code', 'good 000');
  assert.equal(await page.inputValue('#code'), 'GOOD-000');
  assert.equal(await page.isDisabled('#code-continue'), true);
  await page.press('#code', 'Enter');
  assert.equal(await step(page), 'code', 'Enter does nothing while the code is incomplete');

  await page.click('#advanced summary');
  await page.fill('#cloud', cloud.origin);
  await typeAtEnd(page, '#code', '1');
  assert.equal(await page.inputValue('#code'), 'GOOD-0001');
  assert.equal(await page.isDisabled('#code-continue'), false);
  await page.press('#code', 'Enter');
  await waitStep(page, 'confirm');
  assert.equal(cloud.lookups().length, 1);
});

test('Continue reads "Checking…" while the lookup runs, then "Continue" again', async () => {
  const { page } = await setup();
  await chooseWay(page, 'code');
  await enterCode(page, 'wait0001', cloud.origin);
  await page.click('#code-continue');
  assert.equal(await page.textContent('#code-continue'), 'Checking…');
  assert.equal(await page.isDisabled('#code-continue'), true);
  await waitStep(page, 'confirm');
  assert.equal(await page.textContent('#code-continue'), 'Continue');
});

test('lookup failures are shown on the code step with their details', async () => {
  const lookup = (origin) => `${origin}/setup/claim-lookup`;
  const cases = [
    { code: 'GONE0404', text: TEXT.wrongCode, details: '' },
    { code: 'SLOW0429', text: TEXT.tooManyCodes, details: '' },
    {
      code: 'FAIL0500',
      text: TEXT.cannotCheck,
      details: `${lookup(cloud.origin)}\nHTTP 500 {"error":"database down","retry":true}`,
    },
    { code: 'HTML0500', text: TEXT.cannotCheck, details: `${lookup(cloud.origin)}\nHTTP 500 {}` },
    { code: 'NOST0200', text: TEXT.cannotCheck, details: `${lookup(cloud.origin)}\nHTTP 200 {"name":"No store here"}` },
    {
      name: 'closed port',
      address: `http://127.0.0.1:${deadPort}`,
      code: 'GOOD0001',
      text: TEXT.cannotReach,
      details: new RegExp(`^http://127\\.0\\.0\\.1:${deadPort}/setup/claim-lookup\\n\\S.*$`),
    },
    {
      name: 'redirect',
      code: 'MOVE0307',
      text: TEXT.cannotReach,
      details: new RegExp(`^${lookup(cloud.origin).replace(/\./g, '\\.')}\\n\\S.*$`),
    },
  ];
  const { page } = await setup();
  await chooseWay(page, 'code');
  for (const c of cases) {
    const label = c.name ?? c.code;
    await lookUp(page, c.code, c.address ?? cloud.origin);
    assert.equal(await step(page), 'code', label);
    const shown = await messageOf(page, 'code');
    assert.equal(shown.shown, true, label);
    assert.equal(shown.text, c.text, label);
    if (c.details instanceof RegExp) assert.match(shown.details, c.details, label);
    else assert.equal(shown.details, c.details, label);
    assert.equal(shown.detailsShown, shown.details !== '', `${label}: the Details disclosure`);
    if (shown.detailsShown) {
      assert.equal(await page.textContent('#code-message summary'), 'Details');
      assert.equal(await page.getAttribute('#code-message .message-details', 'open'), null, `${label}: closed`);
    }
    assert.equal(await page.textContent('#code-continue'), 'Continue', label);
    assert.equal(await page.isDisabled('#code-continue'), false, label);

    await pressAtEnd(page, '#code', 'Backspace');
    assert.equal((await messageOf(page, 'code')).shown, false, `${label}: typing clears the message`);
  }
  // The redirect was not followed anywhere.
  assert.ok(cloud.lookups().every((r) => r.url === '/setup/claim-lookup'));
});

test('a refused cloud address is reported and never contacted', async () => {
  const { page, browserRequests } = await setup();
  await chooseWay(page, 'code');
  const cases = [
    [`ftp://127.0.0.1:${cloud.port}`, 'only http and https addresses can be used, not ftp:'],
    [`http://user:secret@127.0.0.1:${cloud.port}`, 'an address with a user name or password cannot be used'],
    ['javascript:fetch("http://127.0.0.1/")', 'only http and https addresses can be used, not javascript:'],
    ['127.0.0.1 cloud', 'not a web address'],
    // The configuration may keep a WebSocket address; the lookup cannot go there.
    [`wss://127.0.0.1:${cloud.port}`, 'only http and https addresses can be used, not wss:'],
  ];
  for (const [address, reason] of cases) {
    await lookUp(page, 'GOOD0001', address);
    assert.deepEqual(await messageOf(page, 'code'), {
      shown: true,
      text: TEXT.cannotReach,
      details: `${address}\n${reason}`,
      detailsShown: true,
    }, address);
  }
  assert.deepEqual(cloud.requests, []);
  assert.deepEqual(browserRequests.filter((r) => !r.url.startsWith(pages.origin)), []);
});

test('the built-in cloud address is the one setup_context answers; Continue and Finish wait for it', async () => {
  const builtIn = `${cloud.origin}/built-in`;
  for (const way of ['code', 'join', 'offline']) {
    cloud.reset();
    const session = await setup({
      shell: { context: { ...SHELL_CONTEXT, default_cloud: builtIn }, contextHeld: true },
    });
    const { page } = session;
    assert.equal(await page.inputValue('#cloud'), '', `${way}: the page has no address of its own`);
    await chooseWay(page, way);
    if (way === 'code') {
      await enterCode(page, 'good0001');
      await page.click('#code-continue');
    } else {
      await page.click('#type-finish');
    }
    assert.equal(await lastSaved(session.shellCalls), undefined, `${way}: nothing saved before the context`);
    await page.evaluate(() => window.__releaseContext());
    if (way === 'code') {
      await waitStep(page, 'confirm');
      assert.deepEqual(cloud.lookups().map((r) => r.url), ['/built-in/setup/claim-lookup']);
      await page.click('#confirm-link');
      await waitStep(page, 'type');
      await finish(page);
    }
    await waitStep(page, 'saving');
    await page.waitForFunction(() => window.__shellCalls.some((c) => c.command === 'setup_save'));
    const config = await lastSaved(session.shellCalls);
    assert.equal(config.cloud.url, builtIn.replace(/^http/, 'ws'), way);
    assert.equal(await page.inputValue('#cloud'), builtIn, `${way}: shown once it arrives`);
  }
});

test('join and offline keep a ws or wss address as typed; only no address at all is refused', async () => {
  // Each save fails, so that the page comes back and the next row can go on.
  const session = await setup({ shell: { saveError: 'disk full' } });
  const { page } = session;
  const saves = async () => (await session.shellCalls()).filter((c) => c.command === 'setup_save').length;
  const cases = [
    // [way, typed under Advanced, cloud url saved | null, reason when refused]
    ['join', 'wss://eu.larko.example/', 'wss://eu.larko.example'],
    ['join', 'ws://10.0.0.5:9000', 'ws://10.0.0.5:9000'],
    ['offline', ' WSS://EU.Larko.Example:443/larko// ', 'wss://eu.larko.example/larko'],
    ['offline', 'ws://127.0.0.1:8080/', 'ws://127.0.0.1:8080'],
    ['join', 'https://eu.larko.example', 'wss://eu.larko.example'],
    ['offline', 'http://10.0.0.5:9000/larko', 'ws://10.0.0.5:9000/larko'],
    ['join', 'eu.larko.example', null, 'not a web address'],
    ['offline', 'wss//eu.larko.example', null, 'not a web address'],
  ];
  for (const [way, address, url, reason] of cases) {
    const label = `${way} ${address}`;
    await chooseWay(page, 'code');
    await page.evaluate(() => {
      document.querySelector('#advanced').open = true;
    });
    await page.fill('#cloud', address);
    await page.click('#code-back');
    await waitStep(page, 'welcome');
    await chooseWay(page, way);
    const before = await saves();
    await finish(page);
    if (url === null) {
      assert.equal(await step(page), 'type', label);
      assert.deepEqual(await messageOf(page, 'type'), {
        shown: true,
        text: TEXT.badAddress,
        details: `${address}\n${reason}`,
        detailsShown: true,
      }, label);
      assert.equal(await saves(), before, `${label}: nothing saved`);
    } else {
      await page.waitForFunction(
        (n) => window.__shellCalls.filter((c) => c.command === 'setup_save').length > n, before);
      assert.equal((await lastSaved(session.shellCalls)).cloud.url, url, label);
      await waitStep(page, 'type');
      assert.equal((await messageOf(page, 'type')).text, TEXT.saveFailed, label);
    }
    await page.click('#type-back');
    await waitStep(page, 'welcome');
  }
  assert.deepEqual(cloud.requests, [], 'no way but code contacts the cloud');
});

test('the lookup is one plain POST: JSON body, no cookies, no referrer, only origin and path of the address', async () => {
  const session = await setup();
  const { page, context, browserRequests } = session;
  // A cookie that would go to the cloud if the page sent credentials.
  await context.addCookies([{ name: 'session', value: 'secret', url: cloud.origin }]);
  await chooseWay(page, 'code');
  await lookUp(page, 'good0001', `  ${cloud.origin}/larko//?token=abc#frag  `);
  assert.equal(await step(page), 'confirm');

  const posts = cloud.lookups();
  assert.equal(posts.length, 1);
  const [post] = posts;
  assert.equal(post.url, '/larko/setup/claim-lookup');
  assert.equal(post.headers['content-type'], 'application/json');
  assert.deepEqual(JSON.parse(post.body), { code: 'GOOD-0001' });
  assert.equal(post.headers.cookie, undefined);
  assert.equal(post.headers.referer, undefined);

  // Everything the browser fetched: the page's own files and that one POST.
  const elsewhere = browserRequests.filter((r) => !r.url.startsWith(`${pages.origin}/`));
  assert.deepEqual(elsewhere, [{ method: 'POST', url: `${cloud.origin}/larko/setup/claim-lookup` }]);
  const own = browserRequests.filter((r) => r.url.startsWith(`${pages.origin}/`)).map((r) => r.url.slice(pages.origin.length));
  assert.deepEqual([...new Set(own)].sort(), ['/setup.css', '/setup.html', '/setup.js']);

  await page.click('#confirm-link');
  await waitStep(page, 'type');
  const config = await savedAfterFinish(session);
  assert.equal(config.cloud.url, `${cloud.origin.replace(/^http/, 'ws')}/larko`);
});

test('texts from the cloud are shown as plain text', async () => {
  const { page } = await setup();
  await chooseWay(page, 'code');
  await lookUp(page, 'markup00');
  assert.equal(await page.textContent('#store-name'), '<img src=x onerror="window.__pwned=1"><b>Bold</b>');
  assert.equal(await page.textContent('#store-line'), '<i>Brand</i> & Co · store s009');
  assert.equal(await page.$$eval('#step-confirm img, #step-confirm b, #step-confirm i', (e) => e.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('back moves', async () => {
  const { page } = await setup();
  await chooseWay(page, 'code');
  await page.click('#code-back');
  await waitStep(page, 'welcome');

  await chooseWay(page, 'code');
  await lookUp(page, 'good0001');
  await page.click('#confirm-back');
  await waitStep(page, 'code');
  assert.equal(await page.inputValue('#code'), 'GOOD-0001', 'the code is kept');
  await page.click('#code-continue');
  await waitStep(page, 'confirm');
  await page.click('#confirm-link');
  await waitStep(page, 'type');
  await page.click('#type-back');
  await waitStep(page, 'confirm');
  await page.click('#confirm-back');
  await page.click('#code-back');
  await waitStep(page, 'welcome');

  // Offline, then back and join: roles come back, offline fields go, the
  // store found earlier is forgotten (back leads to welcome, not confirm).
  await chooseWay(page, 'offline');
  await page.click('#type-back');
  await waitStep(page, 'welcome');
  await chooseWay(page, 'join');
  assert.equal(await page.isVisible('#offline-fields'), false);
  assert.deepEqual(await page.$$eval('.role', (bs) => bs.map((b) => b.disabled)), [false, false, false]);
  await page.click('#type-back');
  await waitStep(page, 'welcome');
});

test('a failed save returns to the device type with the error as details; a retry gets a fresh tag', async () => {
  const session = await setup({ shell: { saveError: 'this device is already set up (reset it first)' } });
  const { page } = session;
  await chooseWay(page, 'join');
  await finish(page);
  await waitStep(page, 'type');
  assert.deepEqual(await messageOf(page, 'type'), {
    shown: true,
    text: TEXT.saveFailed,
    details: 'this device is already set up (reset it first)',
    detailsShown: true,
  });
  const first = await lastSaved(session.shellCalls);

  await page.evaluate(() => {
    window.__shellSaveError = null;
  });
  const second = await savedAfterFinish(session);
  assert.match(first.device, /^front-counter-2-till-[0-9a-z]{4}$/);
  assert.match(second.device, /^front-counter-2-till-[0-9a-z]{4}$/);
  assert.notEqual(second.device, first.device);
  assert.equal((await messageOf(page, 'type')).shown, false);
});

test('focus goes to the first input, else the main button, of each step', async () => {
  const { page } = await setup();
  // The focused element as "#id" or "way:code".
  const expectFocus = (want) =>
    page.waitForFunction((w) => {
      const el = document.activeElement;
      return (el?.id ? `#${el.id}` : `way:${el?.dataset.way}`) === w;
    }, want);

  await expectFocus('way:code');
  await chooseWay(page, 'code');
  await expectFocus('#code');
  await lookUp(page, 'good0001');
  await expectFocus('#confirm-link');
  await page.click('#confirm-link');
  await expectFocus('#type-finish');
  await page.click('#type-back');
  await page.click('#confirm-back');
  await page.click('#code-back');
  await waitStep(page, 'welcome');
  await chooseWay(page, 'offline');
  await page.click('#offline-fields summary');
  await page.click('#type-back');
  await chooseWay(page, 'offline');
  await expectFocus('#offline-store');
});

test('outside the shell the page runs as a design preview', async () => {
  const session = await setup({ shell: false });
  const { page, consoleMessages } = session;
  const preview = await page.evaluate(() => window.LarkoSetup.PREVIEW_CONTEXT);
  await page.waitForFunction((want) => document.querySelector('#cloud').value === want, preview.default_cloud);

  await chooseWay(page, 'join');
  const logging = page.waitForEvent('console', (m) => m.text().startsWith('setup_save'));
  await finish(page);
  await waitStep(page, 'saving');
  const config = await (await logging).args()[1].jsonValue();
  assert.equal(consoleMessages.filter((m) => m.text().startsWith('setup_save')).length, 1);
  assert.match(config.device, new RegExp(`^${preview.host.toLowerCase().replace(/ /g, '-')}-till-[0-9a-z]{4}$`));
  assert.equal(config.store, 'pending');
  assert.equal(config.cloud.url, preview.default_cloud.replace(/^http/, 'ws'));
});
