// The setup page's logic functions, called directly in the page as tables.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { COMMON_FIELDS, launchBrowser, openSetup, startPageServer } from './harness.mjs';

let browser;
let pages;
let session;

before(async () => {
  pages = await startPageServer();
  browser = await launchBrowser();
  session = await openSetup(browser, pages);
});

after(async () => {
  await browser?.close();
  await pages?.close();
});

/// Calls LarkoSetup[name] in the page for every argument list.
function callAll(name, argLists) {
  return session.page.evaluate(
    ({ name, argLists }) => argLists.map((args) => window.LarkoSetup[name](...args)),
    { name, argLists },
  );
}

test('linking codes are normalised to XXXX-XXXX and complete at 8 characters', async () => {
  const cases = [
    ['ab cd ef gh', 'ABCD-EFGH', true],
    ['abcd efgh', 'ABCD-EFGH', true],
    ['ABCD-EFGH', 'ABCD-EFGH', true],
    ['a1b2c3d4e5f6', 'A1B2-C3D4', true],
    ['abcd', 'ABCD', false],
    ['abcde', 'ABCD-E', false],
    ['ab-cd_ef.gh!', 'ABCD-EFGH', true],
    ['äbcdefghi', 'BCDE-FGHI', true],
    ['', '', false],
    ['----', '', false],
  ];
  const normalised = await callAll('normaliseCode', cases.map(([input]) => [input]));
  const complete = await callAll('isCompleteCode', normalised.map((code) => [code]));
  cases.forEach(([input, want, wantComplete], i) => {
    assert.equal(normalised[i], want, `normaliseCode(${JSON.stringify(input)})`);
    assert.equal(complete[i], wantComplete, `isCompleteCode(${JSON.stringify(want)})`);
  });
});

test('host slugs are lower-case words joined by single dashes, at most 20 characters', async () => {
  const cases = [
    ['Front Counter #2', 'front-counter-2'],
    ['', 'till'],
    ['---', 'till'],
    ['  ##  ', 'till'],
    ['Ünïcode', 'n-code'],
    ['POS-01.local', 'pos-01-local'],
    ['a-very-long-host-name-for-a-till', 'a-very-long-host-nam'],
    [null, 'till'],
  ];
  const got = await callAll('hostSlug', cases.map(([host]) => [host]));
  cases.forEach(([host, want], i) => assert.equal(got[i], want, `hostSlug(${JSON.stringify(host)})`));
});

test('cloud base takes the typed address or the default, keeps only origin and path', async () => {
  const fallback = 'https://cloud.larko.example';
  const accepted = [
    ['', 'https://cloud.larko.example'],
    ['   ', 'https://cloud.larko.example'],
    [' https://eu.larko.example/ ', 'https://eu.larko.example'],
    ['https://eu.larko.example/larko///', 'https://eu.larko.example/larko'],
    ['HTTPS://EU.Larko.Example:443/api?x=1#frag', 'https://eu.larko.example/api'],
    ['http://127.0.0.1:8080', 'http://127.0.0.1:8080'],
  ];
  const bases = await callAll('cloudBase', accepted.map(([field]) => [field, fallback]));
  accepted.forEach(([field, want], i) => {
    assert.deepEqual(bases[i], { ok: true, base: want }, `cloudBase(${JSON.stringify(field)})`);
  });

  const refused = [
    ['cloud.larko.example', 'not a web address'],
    ['ftp://cloud.larko.example', 'only http and https addresses can be used, not ftp:'],
    ['javascript:alert(1)', 'only http and https addresses can be used, not javascript:'],
    ['file:///etc/passwd', 'only http and https addresses can be used, not file:'],
    ['https://user:secret@cloud.larko.example', 'an address with a user name or password cannot be used'],
    ['https://user@cloud.larko.example', 'an address with a user name or password cannot be used'],
  ];
  const refusals = await callAll('cloudBase', refused.map(([field]) => [field, fallback]));
  refused.forEach(([field, reason], i) => {
    assert.deepEqual(refusals[i], { ok: false, address: field, reason }, `cloudBase(${JSON.stringify(field)})`);
  });
});

test('the configuration may keep ws and wss addresses; the lookup only goes to http or https', async () => {
  const fallback = 'https://cloud.larko.example';
  const ok = (base) => ({ ok: true, base });
  const refused = (address, reason) => ({ ok: false, address, reason });
  const notWeb = (protocol) => `only http and https addresses can be used, not ${protocol}`;
  const cases = [
    // [field, for the lookup, for the configuration, WebSocket address stored]
    ['wss://eu.larko.example/', refused('wss://eu.larko.example/', notWeb('wss:')), ok('wss://eu.larko.example'), 'wss://eu.larko.example'],
    ['WS://10.0.0.5:9000/larko//?x=1', refused('WS://10.0.0.5:9000/larko//?x=1', notWeb('ws:')), ok('ws://10.0.0.5:9000/larko'), 'ws://10.0.0.5:9000/larko'],
    ['wss://eu.larko.example:443', refused('wss://eu.larko.example:443', notWeb('wss:')), ok('wss://eu.larko.example'), 'wss://eu.larko.example'],
    ['https://eu.larko.example/', ok('https://eu.larko.example'), ok('https://eu.larko.example'), 'wss://eu.larko.example'],
    ['', ok(fallback), ok(fallback), 'wss://cloud.larko.example'],
    ['eu.larko.example', refused('eu.larko.example', 'not a web address'), refused('eu.larko.example', 'not a web address')],
    ['ftp://eu.larko.example', refused('ftp://eu.larko.example', notWeb('ftp:')),
      refused('ftp://eu.larko.example', 'only http, https, ws and wss addresses can be used, not ftp:')],
    ['wss://user:pw@eu.larko.example', refused('wss://user:pw@eu.larko.example', notWeb('wss:')),
      refused('wss://user:pw@eu.larko.example', 'an address with a user name or password cannot be used')],
  ];
  const got = await session.page.evaluate(
    ({ fields, fallback }) =>
      fields.map((field) => {
        const { cloudBase, webSocketAddress, CONFIG_PROTOCOLS } = window.LarkoSetup;
        const config = cloudBase(field, fallback, CONFIG_PROTOCOLS);
        return {
          lookup: cloudBase(field, fallback),
          config,
          stored: config.ok ? webSocketAddress(config.base) : null,
        };
      }),
    { fields: cases.map(([field]) => field), fallback },
  );
  cases.forEach(([field, lookup, config, stored = null], i) => {
    assert.deepEqual(got[i], { lookup, config, stored }, JSON.stringify(field));
  });
});

test('WebSocket and lookup addresses follow the cloud base', async () => {
  const cases = [
    ['https://cloud.larko.example', 'wss://cloud.larko.example', 'https://cloud.larko.example/setup/claim-lookup'],
    ['http://127.0.0.1:8080/larko', 'ws://127.0.0.1:8080/larko', 'http://127.0.0.1:8080/larko/setup/claim-lookup'],
  ];
  const ws = await callAll('webSocketAddress', cases.map(([base]) => [base]));
  const lookup = await callAll('lookupAddress', cases.map(([base]) => [base]));
  cases.forEach(([base, wantWs, wantLookup], i) => {
    assert.equal(ws[i], wantWs, base);
    assert.equal(lookup[i], wantLookup, base);
  });
});

test('random tags are 4 base-36 characters and differ', async () => {
  const tags = await callAll('randomTag', Array.from({ length: 300 }, () => []));
  for (const tag of tags) assert.match(tag, /^[0-9a-z]{4}$/);
  // 300 draws from 36^4 values: a handful of repeats at most.
  assert.ok(new Set(tags).size > 290, `only ${new Set(tags).size} distinct tags`);
  // Every character position sees letters as well as digits.
  for (let i = 0; i < 4; i++) {
    const column = tags.map((t) => t[i]).join('');
    assert.match(column, /[a-z]/);
    assert.match(column, /[0-9]/);
  }
});

test('offline checks: optional store ID with a complete code', async () => {
  const { TEXT } = await session.page.evaluate(() => ({ TEXT: window.LarkoSetup.TEXT }));
  const cases = [
    ['', '', { ok: true, store: '', code: '' }],
    ['', 'ABCD', { ok: true, store: '', code: 'ABCD' }],
    ['  S004 ', 'ABCD-1234', { ok: true, store: 's004', code: 'ABCD-1234' }],
    ['store_2-b', 'ABCD-1234', { ok: true, store: 'store_2-b', code: 'ABCD-1234' }],
    ['a' + 'b'.repeat(40), 'ABCD-1234', { ok: true, store: 'a' + 'b'.repeat(40), code: 'ABCD-1234' }],
    ['a' + 'b'.repeat(41), 'ABCD-1234', { ok: false, message: TEXT.badStoreId }],
    ['Main Street', 'ABCD-1234', { ok: false, message: TEXT.badStoreId }],
    ['-s004', 'ABCD-1234', { ok: false, message: TEXT.badStoreId }],
    ['s.004', 'ABCD-1234', { ok: false, message: TEXT.badStoreId }],
    ['s004', '', { ok: false, message: TEXT.needCode }],
    ['s004', 'ABCD-123', { ok: false, message: TEXT.needCode }],
  ];
  const got = await callAll('offlineChecks', cases.map(([store, code]) => [store, code]));
  cases.forEach(([store, code, want], i) => {
    assert.deepEqual(got[i], want, `offlineChecks(${JSON.stringify(store)}, ${JSON.stringify(code)})`);
  });
  assert.equal(TEXT.badStoreId, 'The store ID can only use letters, numbers and dashes.');
  assert.equal(TEXT.needCode, 'Type the 8-character linking code from HQ too, or leave both empty.');
});

test('the configuration object of each way', async () => {
  const common = COMMON_FIELDS;
  const found = { store: 's004', name: 'Corner', brand: '', replaces_identity: false };
  const replaced = { ...found, replaces_identity: true };
  const ws = 'wss://cloud.larko.example';
  const cases = [
    {
      name: 'code, till',
      choice: { way: 'code', role: 'till', stations: [], found, code: 'ABCD-EFGH', cloudUrl: ws },
      want: { device: 's004-till1', role: 'till', staff: 'till', store: 's004', createStore: true, cloud: { url: ws, claim: 'ABCD-EFGH' } },
    },
    {
      name: 'code, till replacing the first till',
      choice: { way: 'code', role: 'till', stations: [], found: replaced, code: 'ABCD-EFGH', cloudUrl: ws },
      want: { device: 's004-till1-t001', role: 'till', staff: 'till', store: 's004', createStore: true, cloud: { url: ws, claim: 'ABCD-EFGH' } },
    },
    {
      name: 'code, kitchen screen with stations, replacing',
      choice: { way: 'code', role: 'kds', stations: ['make', 'bar'], found: replaced, code: 'ABCD-EFGH', cloudUrl: ws },
      want: {
        device: 's004-kds-t001', role: 'kds', staff: 'kds', store: 's004', screenStations: ['make', 'bar'],
        createStore: true, cloud: { url: ws, claim: 'ABCD-EFGH' },
      },
    },
    {
      name: 'code, menu board (stations left out)',
      choice: { way: 'code', role: 'board', stations: ['oven'], found, code: 'ABCD-EFGH', cloudUrl: ws },
      want: { device: 's004-board-t001', role: 'board', staff: 'board', store: 's004', createStore: true, cloud: { url: ws, claim: 'ABCD-EFGH' } },
    },
    {
      name: 'join, kitchen screen for all stations',
      choice: { way: 'join', role: 'kds', stations: [], host: 'Front Counter #2', cloudUrl: ws },
      want: { device: 'front-counter-2-kds-t001', role: 'kds', staff: 'kds', store: 'pending', cloud: { url: ws } },
    },
    {
      name: 'join, till on a nameless host',
      choice: { way: 'join', role: 'till', stations: [], host: '', cloudUrl: 'ws://10.0.0.5:9000' },
      want: { device: 'till-till-t001', role: 'till', staff: 'till', store: 'pending', cloud: { url: 'ws://10.0.0.5:9000' } },
    },
    {
      name: 'offline, nothing typed',
      choice: { way: 'offline', role: 'till', stations: [], offlineStore: '', offlineCode: '', cloudUrl: ws },
      want: { device: 'local-t001t002-till1', role: 'till', staff: 'till', store: 'local-t001t002', createStore: true, cloud: { url: ws } },
    },
    {
      name: 'offline, store and code typed',
      choice: { way: 'offline', role: 'till', stations: [], offlineStore: 's004', offlineCode: 'ABCD-1234', cloudUrl: ws },
      want: { device: 's004-till1', role: 'till', staff: 'till', store: 's004', createStore: true, cloud: { url: ws, claim: 'ABCD-1234' } },
    },
    {
      name: 'offline, only a code typed (no claim)',
      choice: { way: 'offline', role: 'till', stations: [], offlineStore: '', offlineCode: 'ABCD-1234', cloudUrl: ws },
      want: { device: 'local-t001t002-till1', role: 'till', staff: 'till', store: 'local-t001t002', createStore: true, cloud: { url: ws } },
    },
  ];
  const got = await session.page.evaluate(
    (cases) =>
      cases.map(({ choice }) => {
        let n = 0;
        const tag = () => `t${String(++n).padStart(3, '0')}`;
        return window.LarkoSetup.buildConfig(choice, tag);
      }),
    cases,
  );
  cases.forEach(({ name, want }, i) => assert.deepEqual(got[i], { ...common, ...want }, name));
});
