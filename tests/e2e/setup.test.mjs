// Setting a device up from the embedded setup page in the real engine: the
// linking code against a local stand-in for the cloud, and joining a store.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {createServer} from 'node:http';
import {existsSync, readFileSync} from 'node:fs';
import {Desktop, shellPids, waitFor} from './harness.mjs';

/// A stand-in for the cloud's claim lookup, answering the preflight too.
async function fakeCloud(answer) {
  const seen = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      seen.push({method: req.method, url: req.url, origin: req.headers.origin, body});
      const cors = {
        'access-control-allow-origin': req.headers.origin ?? '*',
        'access-control-allow-methods': 'POST',
        'access-control-allow-headers': 'content-type',
      };
      if (req.method === 'OPTIONS') {
        res.writeHead(204, cors).end();
        return;
      }
      res.writeHead(200, {...cors, 'content-type': 'application/json'}).end(JSON.stringify(answer));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {server, seen, url: `http://127.0.0.1:${server.address().port}`};
}

async function setUp(body) {
  const desktop = await Desktop.create();
  try {
    const driver = await desktop.startDriver();
    await driver.newSession();
    await waitFor('setup page', async () =>
      (await driver.url()) === 'larko://app/setup.html' &&
      (await driver.execute('return document.readyState')) === 'complete');
    const find = async (css) => Object.values(await waitFor(css, () =>
      driver.cmd('POST', '/element', {using: 'css selector', value: css}), 5000))[0];
    const click = async (css) => driver.cmd('POST', `/element/${await find(css)}/click`, {});
    const type = async (css, text) => driver.cmd('POST', `/element/${await find(css)}/value`, {text});
    const [before] = await shellPids(desktop);
    await body({desktop, driver, click, type, find});
    // Saved: the file is there and the shell came back as the configured device.
    await waitFor('configuration written', () => existsSync(desktop.configPath), 10000);
    const config = JSON.parse(readFileSync(desktop.configPath, 'utf8'));
    await waitFor('relaunched', async () => !(await shellPids(desktop)).includes(before), 15000);
    await desktop.tillWindow(`Larko Till · ${config.device}`);
    return config;
  } finally {
    await desktop.close();
  }
}

test('a till is linked with a code looked up in the cloud', async () => {
  const cloud = await fakeCloud({store: 's004', name: 'Corner Cafe', brand: '', replaces_identity: false});
  try {
    const config = await setUp(async ({driver, click, type}) => {
      await click('[data-way="code"]');
      await type('#code', 'ab12 cd34');
      assert.equal(await driver.execute(`return document.getElementById('code').value`), 'AB12-CD34');
      await click('#advanced summary');
      await driver.execute(`document.getElementById('cloud').value = ''`);
      await type('#cloud', cloud.url);
      await click('#code-continue');
      await waitFor('store confirmed', async () =>
        (await driver.execute(`return document.getElementById('store-name').textContent`)) === 'Corner Cafe', 10000);
      await click('#confirm-link');
      await click('#type-finish');
    });
    assert.equal(config.store, 's004');
    assert.equal(config.device, 's004-till1');
    assert.equal(config.createStore, true);
    assert.deepEqual(config.cloud, {url: cloud.url.replace(/^http/, 'ws'), claim: 'AB12-CD34'});
    const lookup = cloud.seen.find((r) => r.method === 'POST');
    assert.equal(lookup.url, '/setup/claim-lookup');
    assert.deepEqual(JSON.parse(lookup.body), {code: 'AB12-CD34'});
  } finally {
    cloud.server.close();
  }
});

test('a kitchen screen joins a store on the network', async () => {
  const config = await setUp(async ({click}) => {
    await click('[data-way="join"]');
    await click('[data-role="kds"]');
    await click('[data-station="oven"]');
    await click('[data-station="bar"]');
    await click('#type-finish');
  });
  assert.equal(config.store, 'pending');
  assert.equal(config.role, 'kds');
  assert.deepEqual(config.screenStations, ['oven', 'bar']);
  assert.match(config.device, /^[a-z0-9-]+-kds-[0-9a-z]{4}$/);
  assert.equal(config.cloud.claim, undefined);
});
