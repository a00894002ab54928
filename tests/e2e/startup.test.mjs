// The three ways the till window can start, seen in the real window.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {Desktop, copyLayout, freePort, graphicsDriverLoaded, shellPids, waitFor} from './harness.mjs';

const unreadable =
  "This till's settings can't be read. Use Reset this device from support, or reinstall and link it again.";

async function withShell(config, body) {
  const desktop = await Desktop.create();
  try {
    if (config !== undefined) await desktop.writeConfig(config);
    const driver = await desktop.startDriver();
    await driver.newSession();
    const windowId = await desktop.tillWindow();
    await body({desktop, driver, windowId});
    await driver.deleteSession();
  } finally {
    await desktop.close();
  }
}

test('without a configuration the set-up page shows in a maximised window', async () => {
  await withShell(undefined, async ({desktop, driver, windowId}) => {
    await waitFor('setup page', async () => (await driver.url()) === 'larko://app/setup.html');
    const state = await waitFor('maximised', async () => {
      const s = await desktop.windowState(windowId);
      return s.maximized && s;
    });
    assert.equal(state.title, 'Larko Till · Set up');
    assert.equal(state.fullscreen, false);
  });
});

test('an unreadable configuration shows the message and details on the splash page', async () => {
  await withShell('{"device":"t1","port":"7101"}', async ({desktop, driver, windowId}) => {
    const shown = await waitFor('error shown', async () => {
      const page = await driver.execute(`return {
        url: location.href,
        classes: document.body.className,
        err: document.getElementById('err').textContent,
        details: document.getElementById('detail-text').textContent,
        open: document.getElementById('details').open,
        statusVisible: getComputedStyle(document.getElementById('msg')).display !== 'none',
      }`);
      return page.classes.includes('failed') && page;
    });
    assert.equal(shown.url, 'larko://app/index.html');
    assert.deepEqual(shown.classes.split(' ').sort(), ['failed', 'has-details']);
    assert.equal(shown.err, unreadable);
    assert.equal(shown.details, 'config: "port" is required');
    assert.equal(shown.open, false);
    assert.equal(shown.statusVisible, false);
    const state = await desktop.windowState(windowId);
    assert.equal(state.title, 'Larko Till');
    assert.equal(state.fullscreen, false);
  });
});

test('a configuration with a member nested 100,000 levels deep is unreadable, not a crash', async () => {
  const deep = `${'['.repeat(100000)}${']'.repeat(100000)}`;
  await withShell(`{"device":"t1","port":7101,"extra":${deep}}`, async ({desktop, driver}) => {
    const shown = await waitFor('error shown', async () => {
      const page = await driver.execute(`return {
        classes: document.body.className,
        err: document.getElementById('err').textContent,
        details: document.getElementById('detail-text').textContent,
      }`);
      return page.classes.includes('failed') && page;
    });
    assert.equal(shown.err, unreadable);
    assert.match(shown.details, /is not valid JSON: nested deeper than 64 levels$/);
    // The shell stays up with the page, as for any other unreadable file.
    assert.equal((await shellPids(desktop)).length, 1);
  });
});

test('a loaded configuration titles the window and makes it a borderless full-screen kiosk', async () => {
  await withShell({device: 'shop-till1', port: 7199, role: 'till'}, async ({desktop, windowId}) => {
    const state = await waitFor('kiosk', async () => {
      const s = await desktop.windowState(windowId);
      return s.fullscreen && s;
    });
    assert.equal(state.title, 'Larko Till · shop-till1');
    assert.equal(state.decorated, false);
  });
});

test('kiosk false keeps an ordinary window', async () => {
  await withShell({device: 't2', port: 7198, kiosk: false}, async ({desktop, windowId}) => {
    await waitFor('title', async () => (await desktop.windowState(windowId)).title === 'Larko Till · t2');
    const state = await desktop.windowState(windowId);
    assert.equal(state.fullscreen, false);
    assert.equal(state.decorated, true);
  });
});

test('the splash page shows texts literally and hides details that are gone', async () => {
  await withShell('{"device":"t1","port":-1}', async ({driver}) => {
    await waitFor('splash', async () => (await driver.execute('return typeof window.showError')) === 'function');
    const read = () => driver.execute(`return {
      classes: document.body.className,
      err: document.getElementById('err').textContent,
      html: document.getElementById('err').innerHTML,
      details: document.getElementById('detail-text').textContent,
      lines: document.getElementById('err').getClientRects()[0].height,
    }`);
    await driver.execute(`window.showError('one line', '<b>bold</b> & "quoted"')`);
    const first = await read();
    assert.equal(first.details, '<b>bold</b> & "quoted"');
    await driver.execute(`window.showError('<img src=x onerror=alert(1)>\\nsecond line', '')`);
    const second = await read();
    assert.equal(second.err, '<img src=x onerror=alert(1)>\nsecond line');
    assert.match(second.html, /^&lt;img/);
    assert.equal(second.classes, 'failed');
    assert.ok(second.lines > first.lines, 'a line break starts a second line');
  });
});

test('without the automation switch no WebDriver session can attach', async () => {
  const desktop = await Desktop.create();
  try {
    const driver = await desktop.startDriver({LARKO_AUTOMATION: undefined});
    await assert.rejects(driver.newSession(15000), /WebDriver POST \/session/);
  } finally {
    await desktop.close();
  }
});

// A display without a graphics processor, as Xvfb is: the shell draws its
// pages without compositing and keeps the graphics driver (about 20 MiB with
// a software renderer) out of its process; support can force compositing on.
for (const {name, env, driver} of [
  {name: 'without a graphics processor the page is drawn and no graphics driver is loaded', env: {}, driver: false},
  {name: 'compositing forced on loads the graphics driver and still draws the page', env: {LARKO_COMPOSITING: 'on'}, driver: true},
]) {
  test(name, async () => {
    const desktop = await Desktop.create();
    try {
      // No Node.js runtime: the splash page stays, and its background is known.
      const binary = await copyLayout(desktop, {node: false});
      await desktop.writeConfig({device: 'paint-till1', port: await freePort(), role: 'till'});
      desktop.startShell(env, binary);
      const corners = [[20, 20], [1580, 20], [20, 980], [1580, 980], [800, 60]];
      await waitFor('the splash page drawn across the screen', async () =>
        (await desktop.screenColours(corners)).every((colour) => colour === '#f6f5f2'));
      const [shell] = await shellPids(desktop);
      assert.equal(await graphicsDriverLoaded(shell), driver);
    } finally {
      await desktop.close();
    }
  });
}
