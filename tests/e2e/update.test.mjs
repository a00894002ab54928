// Self-update in the real shell: a local update server offers a release
// signed with the build's throwaway key, and the shell's module trusts that
// key. The application image is a stand-in program (tests/e2e/image_stub.c)
// that starts a copy of the shell; a release is the same stand-in starting a
// copy of the shell built as a later version, leaving a marker first, so
// that a relaunch into the new image and its trial can be seen.
import {describe, it, test} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {createServer} from 'node:http';
import {copyFile, mkdir, readFile, stat, writeFile} from 'node:fs/promises';
import {existsSync, readdirSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {
  Desktop, Driver, agentPids, copyLayout, freePort, httpRequest, keeperPids, larko, procStat, shellPids, tillConfig, waitFor,
} from './harness.mjs';

const buildDir = dirname(larko);
const secretKey = process.env.LARKO_UPDATE_TEST_KEY ?? join(buildDir, 'update-e2e', 'key', 'update.key');
const testModule = process.env.LARKO_UPDATE_TEST_MODULE ?? join(buildDir, 'update-e2e', 'liblarko-shell.so');
const nextShell = process.env.LARKO_UPDATE_TEST_NEXT ?? join(buildDir, 'update-e2e', 'next', 'larko');
const imageStub = process.env.LARKO_IMAGE_STUB ?? join(buildDir, 'tests', 'larko_image_stub');
for (const file of [testModule, secretKey, nextShell, imageStub])
  if (!existsSync(file))
    throw new Error(`build the self-update test's targets (needs minisign): ${file} is missing`);

// The version of the shell under test, and the later one the next shell was
// built as.
const runningVersion = process.env.LARKO_UPDATE_TEST_VERSION ?? '0.1.0';
const version = process.env.LARKO_UPDATE_TEST_NEXT_VERSION ?? '99.0.0';
const releaseName = `Larko-Till_${version}_amd64.AppImage`;
const device = 'e2e-till1';
const notAllowed = (command) => `command ${command} is not allowed on this page`;
const untrusted = "This screen did not come from this till's own service. Restart the till app.";

/// Minutes after midnight as "H:MM".
const clock = (minutes) => {
  const m = ((minutes % 1440) + 1440) % 1440;
  return `${Math.floor(m / 60)}:${String(m % 60).padStart(2, '0')}`;
};
/// The shells of these tests run in UTC, so their agents' local time is
/// the UTC time of day.
const utcMinutes = () => {
  const now = new Date();
  return now.getUTCHours() * 60 + now.getUTCMinutes();
};

/// The stand-in image with what it does written after it.
const standIn = async (...settings) =>
  Buffer.concat([await readFile(imageStub), Buffer.from(`\n#larko-image\n${settings.join('\n')}\n`)]);

/// Everything one test needs: a desktop, a copy of the layout with the
/// module that trusts the test key, a copy of the next version's layout,
/// the stand-in image and a signed release (by default one that starts the
/// next version; `release(paths)` gives other bytes).
async function prepare({release: releaseBytes} = {}) {
  const desktop = await Desktop.create();
  try {
    const binary = await copyLayout(desktop);
    await copyFile(testModule, join(dirname(binary), 'liblarko-shell.so'));
    const next = await copyLayout(desktop, {name: 'layout-next'});
    await copyFile(nextShell, next);
    await copyFile(join(dirname(nextShell), 'liblarko-shell.so'), join(dirname(next), 'liblarko-shell.so'));
    const app = join(desktop.dir, 'app');
    const releases = join(desktop.dir, 'releases');
    await mkdir(app);
    await mkdir(releases);
    const marker = join(desktop.dir, 'relaunched');
    const imagePath = join(app, 'Larko-Till.AppImage');
    const oldImage = await standIn(`exec=${binary}`);
    await writeFile(imagePath, oldImage, {mode: 0o755});
    const file = join(releases, releaseName);
    const bytes = releaseBytes ? await releaseBytes({marker, next}) : await standIn(`marker=${marker}`, `exec=${next}`);
    await writeFile(file, bytes, {mode: 0o755});
    const release = {bytes, signature: await sign(desktop, file)};
    return {desktop, app, image: imagePath, oldImage, marker, release};
  } catch (error) {
    await desktop.close();
    throw error;
  }
}

/// Signs `file` as the release of `version` with the test key; gives the
/// signature file as base64, as an update server hands it out.
async function sign(desktop, file) {
  const signature = `${file}.minisig`;
  const signer = desktop.start('minisign', ['-S', '-s', secretKey, '-m', file, '-x', signature,
    '-t', `file:${releaseName}`]);
  const {code} = await signer.exited;
  assert.equal(code, 0, `minisign: ${signer.output}`);
  return (await readFile(signature)).toString('base64');
}

/// A local update server that offers `release` as `version` to every
/// running version, and records each request's path and query.
/// `beforeManifest` runs before a manifest is answered; `manifest` gives
/// the manifest's text instead of the usual one. It also sends any page on
/// with "/redirect?to={address}".
async function startFeed(release, {beforeManifest, manifest} = {}) {
  const feed = {requests: [], problems: []};
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    feed.requests.push(url.pathname + url.search);
    const asked = /^\/updates\/linux\/([^/]+)\/[^/]+$/.exec(url.pathname);
    try {
      if (asked) {
        await beforeManifest?.();
        const entry = {url: `${feed.base}/releases/${releaseName}`, signature: release.signature};
        res.writeHead(200, {'content-type': 'application/json'});
        res.end(manifest?.(entry) ?? JSON.stringify({version, notes: 'end-to-end release', platforms: {[`linux-${asked[1]}`]: entry}}));
      } else if (url.pathname === '/redirect') {
        res.writeHead(302, {location: url.searchParams.get('to')}).end();
      } else if (url.pathname === `/releases/${releaseName}`) {
        res.writeHead(200, {'content-type': 'application/octet-stream'});
        res.end(release.bytes);
      } else {
        res.writeHead(404).end();
      }
    } catch (error) {
      feed.problems.push(String(error));
      res.writeHead(500).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  feed.base = `http://127.0.0.1:${server.address().port}`;
  feed.close = () => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  };
  return feed;
}

/// The update log's messages, oldest first, each checked for the line form.
async function updateLog(desktop) {
  const path = join(desktop.deviceDir(device), 'update.log');
  const text = existsSync(path) ? await readFile(path, 'utf8') : '';
  return text.split('\n').filter(Boolean).map((line) => {
    const parts = /^\[update (\d+)\] (.*)$/.exec(line);
    assert.ok(parts, `update log line "${line}"`);
    return parts[2];
  });
}

const updatesDir = (desktop) => join(desktop.dir, 'data', 'larko', 'updates');

const holds = async (file, bytes) => (await readFile(file)).equals(bytes);

/// Waits until the new version has shown its till screen and so ended its
/// trial.
const confirmed = (desktop) => waitFor('the new version confirmed', async () =>
  existsSync(join(updatesDir(desktop), 'confirmed')) &&
  (await readFile(join(updatesDir(desktop), 'confirmed'), 'utf8')) === version, 60000, 250);

const waitForLog = (desktop, message, ms) =>
  waitFor(`"${message}" in update.log`, async () => (await updateLog(desktop)).includes(message), ms, 250);

async function markers(marker) {
  return existsSync(marker) ? (await readFile(marker, 'utf8')).split('\n').filter(Boolean).length : 0;
}

/// The till service's JSON API, as the till screen calls it.
async function tillApi(port, method, path, body) {
  const response = await httpRequest(`http://127.0.0.1:${port}${path}`, {method, body});
  assert.ok(response.ok, `${method} ${path}: ${response.status} ${response.text}`);
  return JSON.parse(response.text);
}

/// Rings up an order and starts paying it by card; the payment runs for the
/// till's cardPaymentMs.
async function startCardPayment(port) {
  const {items} = await tillApi(port, 'GET', '/api/menu');
  const order = await tillApi(port, 'POST', '/api/orders', {});
  await tillApi(port, 'POST', `/api/orders/${order.id}/items`, {item: items[0].id});
  const paying = await tillApi(port, 'POST', `/api/orders/${order.id}/pay`, {method: 'card'});
  assert.equal(paying.payment.state, 'pending');
}

/// Starts WebKit's WebDriver with the shell's environment, optionally
/// wrapped (`wrap` gives the command line that runs the given one).
async function startDriver(desktop, env, wrap = (argv) => argv) {
  const port = await freePort();
  const [cmd, ...args] = wrap(['WebKitWebDriver', `--port=${port}`]);
  desktop.start(cmd, args, {env: desktop.env({LARKO_AUTOMATION: '1', ...env})});
  await waitFor('WebDriver', async () => (await httpRequest(`http://127.0.0.1:${port}/status`, {ms: 2000})).ok, 10000, 50);
  return new Driver(`http://127.0.0.1:${port}`);
}

/// Starts the image through WebDriver and waits for the till screen.
async function startTill(desktop, port, image, wrap) {
  // UTC, so that the test knows the agent's local time; the image in
  // APPIMAGE, as the image's runtime sets it.
  const driver = await startDriver(desktop, {TZ: 'UTC', APPIMAGE: image}, wrap);
  await driver.newSession(30000, image);
  const till = `http://127.0.0.1:${port}/?agent=${port}`;
  await waitFor('the till screen', async () => (await driver.url()) === till, 30000, 200);
  await waitFor('the till screen loaded', async () =>
    (await driver.execute('return document.readyState')) === 'complete', 15000);
  return {driver, till};
}

/// Waits until the shell `old` has ended and exactly one new shell runs
/// with a device agent of its own that is not `oldAgent`, both under the
/// same `keeper` as before: a relaunch goes through it.
async function relaunched(desktop, old, oldAgent, keeper) {
  await waitFor('the old shell gone', async () => !(await shellPids(desktop)).includes(old), 20000);
  assert.ok(!(await agentPids(desktop)).includes(oldAgent), 'the old agent was stopped');
  const [fresh] = await waitFor('a new shell', async () => {
    const pids = await shellPids(desktop);
    return pids.length === 1 && pids;
  }, 20000);
  assert.notEqual(fresh, old);
  // Told to stop, the old agent ended by itself.
  const agentLog = await readFile(join(desktop.deviceDir(device), 'agent.log'), 'utf8');
  assert.equal(agentLog.split('standard input ended; stopping').length - 1, 1, agentLog);
  await desktop.tillWindow(`Larko Till · ${device}`);
  await waitFor('its agent', async () => {
    const agents = await agentPids(desktop);
    return agents.length === 1 && agents[0] !== oldAgent;
  }, 20000);
  assert.deepEqual(await keeperPids(desktop), [keeper]);
  assert.equal(procStat(`/proc/${fresh}/stat`).ppid, keeper);
  return fresh;
}

/// The reasons in the keeper's log of ends, oldest first.
async function shellExits(desktop) {
  const text = await readFile(join(dirname(desktop.configPath), 'shell-exits.log'), 'utf8');
  return text.split('\n').filter(Boolean).map((line) => line.replace(/^\[exit \d+\] /, ''));
}

/// Starts a till from the old image with a feed inside its quiet window
/// and waits for its first check to end with `line` in the update log; the
/// shell must still run then, with nothing kept of the release.
async function firstCheckRefuses({release, manifest, line}) {
  const {desktop, image, oldImage, marker, release: signed} = await prepare({release});
  let feed;
  try {
    const port = await freePort();
    feed = await startFeed(signed, {manifest});
    const now = utcMinutes();
    await desktop.writeConfig(tillConfig(port, {
      update: {url: feed.base, check_hours: 24, quiet_window: `${clock(now - 30)}-${clock(now + 30)}`},
    }));
    const {driver} = await startTill(desktop, port, image);
    const [shell] = await shellPids(desktop);
    await waitForLog(desktop, line, 180000);
    assert.deepEqual(await shellPids(desktop), [shell]);
    const updates = updatesDir(desktop);
    assert.deepEqual(existsSync(updates) ? readdirSync(updates) : [], []);
    assert.deepEqual(await driver.invoke('update_status'), ['ok', null]);
    assert.ok(await holds(image, oldImage), 'the old image stays');
    assert.equal(await markers(marker), 0);
    assert.deepEqual(feed.problems, []);
  } finally {
    await feed?.close();
    await desktop.close();
  }
}

// The first check of four shells side by side: each waits two minutes for it.
describe('the first update check', {concurrency: 4}, () => {
  it('a release signed for this file but built for another processor is refused by the check', async () => {
    // The same stand-in with its ELF header naming 64-bit ARM.
    const arm = async ({marker, next}) => {
      const bytes = await standIn(`marker=${marker}`, `exec=${next}`);
      bytes.writeUInt16LE(183, 18);
      return bytes;
    };
    await firstCheckRefuses({
      release: arm,
      line: 'check failed: the release is not a program for this till (it is built as ELF for machine 183, 64-bit, this till runs ELF for machine 62, 64-bit)',
    });
  });

  it('a manifest nested 60,000 levels deep is refused before anything reads it, and the shell goes on', async () => {
    const deep = `${'['.repeat(60000)}${']'.repeat(60000)}`;
    await firstCheckRefuses({
      manifest: (entry) => `{"version":"${version}","pub_date":${deep},"url":"${entry.url}","signature":"${entry.signature}"}`,
      line: "check failed: the update server's answer is not JSON: nested deeper than 64 levels",
    });
  });

  it('a release is fetched, waits while a card payment runs, installs in the quiet window and the new image starts', async () => {
    const {desktop, image, oldImage, marker, release} = await prepare();
    let feed;
    try {
      const port = await freePort();
      // The first check finds a card payment running: it is started while the
      // update server holds the first manifest back, and runs for 45 s, less
      // than the minute to the next look at the waiting update.
      let paying = false;
      feed = await startFeed(release, {
        beforeManifest: async () => {
          if (paying) return;
          paying = true;
          await startCardPayment(port);
        },
      });
      const now = utcMinutes();
      await desktop.writeConfig(tillConfig(port, {
        cardPaymentMs: 45000,
        update: {url: `${feed.base}/ignored/path`, check_hours: 24, quiet_window: `${clock(now - 30)}-${clock(now + 30)}`},
      }));
      const {driver} = await startTill(desktop, port, image);
      const [shell] = await shellPids(desktop);
      const [agent] = await agentPids(desktop);
      const [keeper] = await keeperPids(desktop);

      // The agent's own clock is inside the window.
      const {update_guard: guard} = await tillApi(port, 'GET', '/status');
      const since = (guard.local_minutes - now + 1440) % 1440;
      assert.ok(since < 30, `local_minutes ${guard.local_minutes}, the test's ${now}`);

      // Nothing has been fetched yet.
      assert.deepEqual(await driver.invoke('update_status'), ['ok', null]);
      assert.deepEqual(await driver.invoke('update_now'), ['err', 'no update is waiting']);

      // The first check, two minutes after start: fetched, verified, held back.
      await waitForLog(desktop, `${version} ready: a card payment is in progress`, 180000);
      assert.deepEqual(await updateLog(desktop), [
        `downloading ${version}`,
        `${version} downloaded and verified; installs when the till is quiet`,
        `${version} ready: a card payment is in progress`,
      ]);
      assert.match(feed.requests[0], /^\/updates\/linux\/[^/]+\/[^/?]+\?store=local-e2e$/);
      assert.deepEqual(feed.requests.slice(1), [`/releases/${releaseName}`]);
      const pending = JSON.parse(await readFile(join(updatesDir(desktop), 'pending.json'), 'utf8'));
      assert.deepEqual(pending, {at: pending.at, file: join(updatesDir(desktop), releaseName), signature: release.signature, version});
      assert.ok(Math.abs(pending.at - Date.now() / 1000) < 600, `at ${pending.at}`);
      assert.deepEqual(await driver.invoke('update_status'), ['ok', {at: pending.at, version}]);
      // Not even the till screen can have it installed during the payment.
      assert.deepEqual(await driver.invoke('update_now'), ['err', 'a card payment is in progress']);
      assert.ok(await holds(image, oldImage), 'the old image stays');
      assert.deepEqual(await shellPids(desktop), [shell]);

      // The payment ends and its order stays open (paid, not closed); inside
      // the quiet window that does not matter, and the next look installs it.
      await waitForLog(desktop, `${version} installed: restarting the till app`, 150000);
      await relaunched(desktop, shell, agent, keeper);
      assert.ok(await holds(image, release.bytes), 'the release is the image');
      assert.equal((await stat(image)).mode & 0o777, 0o755);
      // The old image stays beside it; the new version shows its till
      // screen and so passes its trial.
      assert.deepEqual(readdirSync(dirname(image)).sort(), ['Larko-Till.AppImage', 'Larko-Till.AppImage.previous']);
      assert.ok(await holds(`${image}.previous`, oldImage), 'the previous image is kept whole');
      await confirmed(desktop);
      assert.equal(await markers(marker), 1);
      assert.deepEqual((await updateLog(desktop)).slice(3), [
        `installing ${version} with the built-in installer`,
        `${version} installed: restarting the till app`,
      ]);
      // The installer asked whether the release is still offered.
      assert.equal(feed.requests.length, 3);
      assert.match(feed.requests[2], /^\/updates\/linux\/[^/]+\/[^/?]+\?store=local-e2e$/);
      assert.deepEqual(feed.problems, []);
    } finally {
      await feed?.close();
      await desktop.close();
    }
  });

  it('a release changed after signing is refused by the first check and nothing of it is kept', async () => {
    const {desktop, image, oldImage, marker, release} = await prepare();
    let feed;
    try {
      const port = await freePort();
      // The release as signed, with one byte changed on its way to the till.
      const bytes = Buffer.from(release.bytes);
      bytes[bytes.length >> 1] ^= 0x01;
      feed = await startFeed({...release, bytes});
      const now = utcMinutes();
      // Inside the quiet window: a release that got through would install.
      await desktop.writeConfig(tillConfig(port, {
        update: {url: feed.base, check_hours: 24, quiet_window: `${clock(now - 30)}-${clock(now + 30)}`},
      }));
      const {driver} = await startTill(desktop, port, image);
      const [shell] = await shellPids(desktop);
      assert.deepEqual(await driver.invoke('update_status'), ['ok', null]);

      // The first check, two minutes after start: fetched, not verified.
      const refusal = 'check failed: signature does not match: the signature does not verify for this file';
      await waitForLog(desktop, refusal, 180000);
      assert.deepEqual(await updateLog(desktop), [`downloading ${version}`, refusal]);
      assert.match(feed.requests[0], /^\/updates\/linux\/[^/]+\/[^/?]+\?store=local-e2e$/);
      assert.deepEqual(feed.requests.slice(1), [`/releases/${releaseName}`]);
      // Neither the release, nor a record of it, nor the partial download.
      assert.deepEqual(readdirSync(updatesDir(desktop)), []);
      assert.deepEqual(await driver.invoke('update_status'), ['ok', null]);
      assert.deepEqual(await driver.invoke('update_now'), ['err', 'no update is waiting']);
      assert.ok(await holds(image, oldImage), 'the old image stays');
      assert.deepEqual(readdirSync(dirname(image)), ['Larko-Till.AppImage']);
      assert.equal(await markers(marker), 0);
      assert.deepEqual(await shellPids(desktop), [shell]);
      assert.deepEqual(feed.problems, []);
    } finally {
      await feed?.close();
      await desktop.close();
    }
  });
});

/// A command line that runs argv in a mount namespace of its own where
/// `folder` is read-only: {command}, or {why} not. As root, a mount
/// namespace; otherwise an unprivileged user namespace (mapped to this same
/// user, its capabilities dropped again before argv runs), where the kernel
/// allows one.
function readOnlyMount(folder) {
  const mount = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"';
  if (process.getuid() === 0)
    return {command: (argv) => ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', mount, 'sh', folder, ...argv]};
  const user = ['unshare', '--map-current-user', '--keep-caps', '--mount', '--propagation', 'private', 'sh', '-c',
    mount.replace('exec "$@"', 'exec setpriv --inh-caps=-all --ambient-caps=-all -- "$@"'), 'sh', folder];
  const tried = spawnSync(user[0], [...user.slice(1), 'true'], {encoding: 'utf8', timeout: 10000});
  if (tried.status === 0) return {command: (argv) => [...user, ...argv]};
  return {why: `it needs root, or unprivileged user namespaces, and ${user[0]} said: ${(tried.stderr || tried.error?.message || '').trim()}`};
}

test('update_now installs a waiting release at once, from the proven till screen only; a read-only disk is recorded', async (t) => {
  const {desktop, app, image, oldImage, marker, release} = await prepare();
  let feed;
  try {
    const port = await freePort();
    feed = await startFeed(release);
    // A release fetched and verified earlier, waiting for a quiet window
    // two hours away.
    const updates = updatesDir(desktop);
    await mkdir(updates, {recursive: true});
    await writeFile(join(updates, releaseName), release.bytes);
    const at = Math.floor(Date.now() / 1000) - 60;
    const pending = {at, file: join(updates, releaseName), signature: release.signature, version};
    await writeFile(join(updates, 'pending.json'), JSON.stringify(pending, null, 2));
    const now = utcMinutes();
    await desktop.writeConfig(tillConfig(port, {
      update: {url: feed.base, quiet_window: `${clock(now + 120)}-${clock(now + 180)}`},
    }));

    const {driver, till} = await startTill(desktop, port, image);
    const [shell] = await shellPids(desktop);
    const [agent] = await agentPids(desktop);
    const [keeper] = await keeperPids(desktop);
    assert.deepEqual(await driver.invoke('update_status'), ['ok', {at, version}]);

    // Pages that are not the proven till screen get neither command: the
    // same service by the name localhost, and the till address reached
    // through another site's redirect.
    const redirected = async () => {
      await driver.goto(till);
      await driver.execute(`const to = arguments[0]; window.__before = true;
        setTimeout(() => { location.href = to; }, 0);`, [`${feed.base}/redirect?to=${encodeURIComponent(till)}`]);
      await waitFor('back on the till address', async () =>
        (await driver.execute('return !window.__before && document.readyState === "complete" && location.href')) === till);
    };
    const pages = [
      {what: 'localhost', open: () => driver.goto(`http://localhost:${port}/?agent=${port}`), refusal: notAllowed},
      {what: 'redirected', open: redirected, refusal: () => untrusted},
    ];
    for (const {what, open, refusal} of pages) {
      await open();
      for (const command of ['update_now', 'update_status'])
        assert.deepEqual(await driver.invoke(command), ['err', refusal(command)], `${command} from ${what}`);
    }
    assert.ok(await holds(image, oldImage), 'the old image stays');
    assert.deepEqual(await updateLog(desktop), []);

    // The till screen itself has it installed now, outside the quiet window.
    await driver.goto(till);
    assert.deepEqual(await driver.invoke('update_now'), ['ok', version]);
    await waitForLog(desktop, `${version} installed: restarting the till app`, 30000);
    const fresh = await relaunched(desktop, shell, agent, keeper);
    assert.deepEqual(await shellExits(desktop), [`it ended: relaunching ${image} on trial, else ${image}.previous`]);
    assert.ok(await holds(image, release.bytes), 'the release is the image');
    assert.equal(await markers(marker), 1);
    // Its trial ends before it is stopped, or the previous image would come
    // back in its place.
    await confirmed(desktop);
    assert.deepEqual(await updateLog(desktop), [
      `${version} installing now (asked on the till)`,
      `installing ${version} with the built-in installer`,
      `${version} installed: restarting the till app`,
    ]);

    // The same release again, onto the old image on a disk that is
    // read-only: the shell runs in a mount namespace of its own where the
    // image's folder is mounted read-only.
    const readOnly = readOnlyMount(app);
    if (!readOnly.command) {
      t.diagnostic(`the read-only disk is not tried: ${readOnly.why}`);
      return;
    }
    process.kill(fresh, 'SIGTERM');
    await waitFor('the relaunched shell and its agent gone', async () =>
      (await shellPids(desktop)).length === 0 && (await agentPids(desktop)).length === 0, 15000);
    await writeFile(image, oldImage);
    await writeFile(join(updates, releaseName), release.bytes);
    await writeFile(join(updates, 'pending.json'), JSON.stringify(pending, null, 2));
    const second = await startTill(desktop, port, image, readOnly.command);
    const [stuck] = await shellPids(desktop);
    const [stuckAgent] = await agentPids(desktop);
    assert.deepEqual(await second.driver.invoke('update_status'), ['ok', {at, version}]);
    assert.deepEqual(await second.driver.invoke('update_now'), ['ok', version]);
    await waitFor('the failure logged', async () => (await updateLog(desktop)).length === 6, 30000, 250);
    const log = await updateLog(desktop);
    assert.deepEqual(log.slice(3, 5), [
      `${version} installing now (asked on the till)`,
      `installing ${version} with the built-in installer`,
    ]);
    assert.match(log[5], /^install failed: .*Read-only file system$/);

    // The record is written just after the line.
    const failure = await waitFor('the failure recorded', async () =>
      JSON.parse(await readFile(join(updates, 'last-failure.json'), 'utf8')), 10000);
    assert.deepEqual(failure, {at: failure.at, reason: "the app's disk is read-only", version});
    assert.ok(failure.at >= at, `at ${failure.at}`);
    const [answered, status] = await second.driver.invoke('update_status');
    assert.equal(answered, 'ok');
    assert.deepEqual(status.failed, failure);
    // The old image stays, nothing is left beside it, and this shell and its
    // agent go on.
    assert.ok(await holds(image, oldImage), 'the old image stays');
    assert.deepEqual(readdirSync(app).sort(), ['Larko-Till.AppImage', 'Larko-Till.AppImage.previous']);
    // A read-only disk may pass: the download waits for the next try.
    assert.ok(existsSync(join(updates, releaseName)), 'the download is kept');
    assert.deepEqual(await shellPids(desktop), [stuck]);
    assert.deepEqual(await agentPids(desktop), [stuckAgent]);
    assert.equal(await markers(marker), 1);
    // Each installation asked whether the release is still offered; the
    // waiting file was never fetched again.
    const asked = feed.requests.filter((r) => r.startsWith('/updates/'));
    assert.equal(asked.length, 2, feed.requests.join(' '));
    assert.ok(!feed.requests.some((r) => r.startsWith('/releases/')), feed.requests.join(' '));
    assert.deepEqual(feed.problems, []);
  } finally {
    await feed?.close();
    await desktop.close();
  }
});

test('a new version that does not come up is rolled back, and the till shows why', async () => {
  // A signed release of the right kind that ends at once.
  const {desktop, image, oldImage, marker, release} = await prepare({
    release: async ({marker}) => standIn(`marker=${marker}`, 'exit=1'),
  });
  let feed;
  try {
    const port = await freePort();
    feed = await startFeed(release);
    const updates = updatesDir(desktop);
    await mkdir(updates, {recursive: true});
    await writeFile(join(updates, releaseName), release.bytes);
    const pending = {at: Math.floor(Date.now() / 1000), file: join(updates, releaseName), signature: release.signature, version};
    await writeFile(join(updates, 'pending.json'), JSON.stringify(pending, null, 2));
    await desktop.writeConfig(tillConfig(port, {update: {url: feed.base}}));

    const {driver} = await startTill(desktop, port, image);
    const [shell] = await shellPids(desktop);
    const [agent] = await agentPids(desktop);
    const [keeper] = await keeperPids(desktop);
    assert.deepEqual(await driver.invoke('update_now'), ['ok', version]);

    // The new image starts, ends before it shows anything, and the previous
    // one comes back in its place with the till screen.
    const restored = await relaunched(desktop, shell, agent, keeper);
    // The keeper ran the new image as its child and, as it ended before its
    // confirmation, became the previous image in its own place.
    assert.deepEqual(await shellExits(desktop), [
      `it ended: relaunching ${image} on trial, else ${image}.previous`,
      `exit status 1 before the new version was confirmed: starting ${image}.previous`,
    ]);
    assert.equal(await markers(marker), 1);
    assert.ok(await holds(image, oldImage), 'the old image is back');
    assert.deepEqual(readdirSync(dirname(image)), ['Larko-Till.AppImage']);
    const rolledBack = `the new version did not start: rolled back to ${runningVersion}`;
    await waitForLog(desktop, rolledBack, 30000);
    assert.deepEqual(await updateLog(desktop), [
      `${version} installing now (asked on the till)`,
      `installing ${version} with the built-in installer`,
      `${version} installed: restarting the till app`,
      rolledBack,
    ]);
    // Neither the release nor its record is kept, so it is not installed again.
    assert.deepEqual(readdirSync(updates).sort(), ['last-failure.json', 'rolled-back.json', 'trial.lock']);

    // The till screen of the restored shell shows why.
    process.kill(restored, 'SIGTERM');
    await waitFor('the restored shell gone', async () =>
      (await shellPids(desktop)).length === 0 && (await agentPids(desktop)).length === 0, 15000);
    const again = await startTill(desktop, port, image);
    const [answered, status] = await again.driver.invoke('update_status');
    assert.equal(answered, 'ok');
    assert.deepEqual(status, {failed: {at: status.failed.at, reason: rolledBack, version}});
    assert.deepEqual(await again.driver.invoke('update_now'), ['err', 'no update is waiting']);
    assert.equal(await markers(marker), 1);
    assert.deepEqual(feed.problems, []);
  } finally {
    await feed?.close();
    await desktop.close();
  }
});

test('a version on trial that keeps failing to start is rolled back at its start, under the same keeper', async () => {
  // The release is the image and on trial already, started twice in the
  // last minute; this start is the third.
  const {desktop, image, oldImage, marker, release} = await prepare();
  try {
    const port = await freePort();
    await writeFile(`${image}.previous`, oldImage, {mode: 0o755});
    await writeFile(image, release.bytes, {mode: 0o755});
    const updates = updatesDir(desktop);
    await mkdir(updates, {recursive: true});
    const now = Math.floor(Date.now() / 1000);
    await writeFile(join(updates, 'trial.json'), JSON.stringify({
      image, previous: runningVersion, starts: [now - 20, now - 10], version,
    }));
    await desktop.writeConfig(tillConfig(port));

    // The new image's keeper starts its shell, which rolls back and becomes
    // the restored image in its own process: the shell of the previous
    // version, still that keeper's child, and no keeper of its own.
    const keeper = desktop.startShell({TZ: 'UTC', APPIMAGE: image}, image);
    await desktop.tillWindow(`Larko Till · ${device}`);
    assert.ok(keeper.output.includes(`[shell] the new version did not start: rolled back to ${runningVersion}\n`),
      keeper.output);
    assert.deepEqual(readdirSync(updates).sort(), ['last-failure.json', 'rolled-back.json', 'trial.lock']);
    assert.ok(await holds(image, oldImage), 'the old image is back');
    assert.equal(await markers(marker), 1);
    assert.deepEqual(await keeperPids(desktop), [keeper.pid]);
    const shells = await shellPids(desktop);
    assert.equal(shells.length, 1);
    assert.equal(procStat(`/proc/${shells[0]}/stat`).ppid, keeper.pid);
    await waitFor('its agent', async () => (await agentPids(desktop)).length === 1, 20000);
    // Nothing ended on the way.
    const exits = join(dirname(desktop.configPath), 'shell-exits.log');
    assert.equal(existsSync(exits) ? await readFile(exits, 'utf8') : '', '');
  } finally {
    await desktop.close();
  }
});
