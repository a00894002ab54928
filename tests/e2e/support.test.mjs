// The support bundle: `support_bundle` from the proven till screen of the
// real shell, refused to any other page, and `larko-support` on its own.
// Each bundle is unpacked with the system's tar and searched for the
// secrets planted around the device.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {mkdtemp, mkdir, readdir, readFile, rm, writeFile} from 'node:fs/promises';
import {readFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {dirname, join, relative} from 'node:path';
import {Desktop, agentPids, freePort, larko, startTill, waitFor} from './harness.mjs';

const support = join(dirname(larko), 'larko-support');
const notAllowed = (command) => `command ${command} is not allowed on this page`;

const planted = {
  apiKey: 'E2E-PLANTED-API-KEY-71c3',
  password: 'E2E-PLANTED-URL-PASSWORD',
  query: 'E2E-PLANTED-QUERY-SIG',
};
const secretConfig = {
  apiKey: planted.apiKey,
  webhook: `https://ops:${planted.password}@hooks.example/till?sig=${planted.query}`,
};

/// Runs a program in a process group of its own with a deadline; the whole
/// group is ended when the deadline passes. Gives {code, signal, stdout, stderr}.
function runGrouped(cmd, args, {env = process.env, ms = 60000} = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, {env, detached: true, stdio: ['ignore', 'pipe', 'pipe']});
    const out = [];
    const err = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => err.push(chunk));
    const timer = setTimeout(() => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // ended meanwhile
      }
      reject(new Error(`${cmd} did not end within ${ms} ms`));
    }, ms);
    child.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({code, signal, stdout: Buffer.concat(out).toString('utf8'), stderr: Buffer.concat(err).toString('utf8')});
    });
  });
}

/// Unpacks `bundle` with tar into a fresh folder; gives {folder, files}:
/// every file's path inside the bundle's own folder and its bytes.
async function unpack(bundle, into) {
  await mkdir(into, {recursive: true});
  const untar = await runGrouped('tar', ['-xzf', bundle, '-C', into]);
  assert.equal(untar.code, 0, untar.stderr);
  const [top, ...others] = await readdir(into);
  assert.deepEqual(others, [], 'one folder at the top');
  assert.equal(`${top}.tar.gz`, bundle.split('/').pop());
  const files = new Map();
  const walk = async (dir) => {
    for (const entry of await readdir(dir, {withFileTypes: true})) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) await walk(path);
      else files.set(relative(join(into, top), path), await readFile(path));
    }
  };
  await walk(join(into, top));
  return files;
}

function assertNoSecret(files, secrets) {
  for (const secret of secrets) {
    for (const [name, bytes] of files) {
      assert.equal(bytes.includes(secret), false, `${secret} in ${name}`);
      assert.equal(name.includes(secret), false, `${secret} in the name ${name}`);
    }
  }
}

/// The shell key a device agent was started with, read as its parent
/// gave it.
function shellKeyOf(pid) {
  const item = readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0')
    .find((entry) => entry.startsWith('LARKO_SHELL_KEY='));
  assert.ok(item, 'the agent has its key');
  return item.slice('LARKO_SHELL_KEY='.length);
}

test('the proven till screen makes a support bundle, and no other page may', async () => {
  const desktop = await Desktop.create();
  try {
    const port = await freePort();
    const {driver, till} = await startTill(desktop, port, secretConfig);
    const [first] = await agentPids(desktop);
    const key = shellKeyOf(first);
    assert.match(key, /^[0-9a-f]{64}$/);

    // One line in the shell's own log: the agent dies, comes back and is
    // proven again.
    await driver.execute('window.__before_restart = true');
    process.kill(first, 'SIGKILL');
    const log = () => desktop.children.find((c) => c.spawnargs[0] === 'WebKitWebDriver').output;
    const restarted = '[shell] the till service restarted: loading the till screen from it again';
    await waitFor('the till service restarted', () => log().includes(restarted), 40000);
    await waitFor('till screen reloaded', async () =>
      (await driver.execute('return !window.__before_restart && document.readyState === "complete"')), 15000);
    assert.equal(await driver.url(), till);

    const answer = await waitFor('a bundle', async () => {
      const got = await driver.invoke('support_bundle');
      // Until the new page is proven, the guard refuses it.
      return got[0] === 'ok' && got;
    }, 30000, 250);
    const bundle = answer[1];
    const folder = join(desktop.dir, 'home', '.cache', 'larko', 'support');
    assert.equal(dirname(bundle), folder);
    assert.match(bundle.split('/').pop(), /^larko-support-e2e-till1-\d{8}-\d{6}(-\d+)?\.tar\.gz$/);

    const files = await unpack(bundle, join(desktop.dir, 'unpacked'));
    for (const name of ['index.txt', 'versions.txt', 'screens.txt', 'disk.txt', 'config.json',
      'agent.runtime.json', 'logs/agent.log', 'logs/shell.log', 'desktop/autostart.desktop'])
      assert.ok(files.has(name), `${name} in ${[...files.keys()].join(' ')}`);
    assertNoSecret(files, [planted.apiKey, planted.password, planted.query, key]);

    const config = JSON.parse(files.get('config.json'));
    assert.equal(config.device, 'e2e-till1');
    assert.equal(config.apiKey, '(masked)');
    assert.equal(config.webhook, 'https://(masked)@hooks.example/till?(masked)');
    // The shell's own log holds its lines, as standard error does.
    assert.ok(files.get('logs/shell.log').toString().includes(restarted));
    const shellLog = readFileSync(join(desktop.deviceDir('e2e-till1'), 'shell.log'), 'utf8');
    assert.ok(shellLog.includes(restarted));
    // What the running shell knows of itself and its screen.
    const versions = files.get('versions.txt').toString();
    assert.match(versions, /^WebKitGTK: \d+\.\d+\.\d+, built against \d+\.\d+\.\d+$/m);
    assert.match(versions, /^GTK: 3\.\d+\.\d+, built against /m);
    assert.match(versions, /^Node\.js: v\d+\.\d+\.\d+ \(/m);
    const screens = files.get('screens.txt').toString();
    assert.ok(screens.startsWith(`X display ${desktop.display}, as xrandr --query tells it:\n`), screens);
    assert.match(screens, /1600 x 1000/);

    // The reference till screen offers it in its "Manage till" panel.
    await driver.execute(`document.querySelector('[data-shell="support-bundle"]').click()`);
    const shown = await waitFor('the panel\'s answer', async () => {
      const text = await driver.execute(`return document.getElementById('shell-answer').textContent`);
      return text.includes('The support bundle is saved as') && text;
    }, 30000, 250);
    assert.match(shown, new RegExp(`^Make a support bundleThe support bundle is saved as ${folder}/larko-support-e2e-till1-[-0-9]+\\.tar\\.gz\\. Support will tell you how to send it\\.$`));
    const made = (await readdir(folder)).sort();
    assert.equal(made.length, 2);

    // The same service under another name is not the till screen.
    await driver.goto(`http://localhost:${port}/?agent=${port}`);
    assert.deepEqual(await driver.invoke('support_bundle'), ['err', notAllowed('support_bundle')]);
    assert.deepEqual((await readdir(folder)).sort(), made);
  } finally {
    await desktop.close();
  }
});

test('larko-support writes its bundle where it is told, and says plainly when it cannot', async () => {
  const dir = await mkdtemp(join(tmpdir(), 'larko-support-'));
  try {
    const configPath = join(dir, 'srv', 'config.json');
    await mkdir(join(dir, 'srv', 'shop-till'), {recursive: true});
    await writeFile(configPath, JSON.stringify({device: 'shop-till', port: 7101, ...secretConfig}));
    const exits = '[exit 1704160000] killed by signal 11 (Segmentation fault)\n[exit 1704163000] the window was closed\n';
    await writeFile(join(dir, 'srv', 'shell-exits.log'), exits);
    // What an agent's environment looks like; the bundle never reads one.
    await writeFile(join(dir, 'srv', 'shop-till', 'environ'), `LARKO_SHELL_KEY=${'e'.repeat(64)}\0`);
    const env = {PATH: process.env.PATH, HOME: join(dir, 'home'), LARKO_CONFIG: configPath,
      LARKO_SHELL_KEY: 'f'.repeat(64)};

    const made = await runGrouped(support, ['--output', join(dir, 'out')], {env});
    assert.equal(made.code, 0, made.stderr);
    assert.equal(made.stderr, '');
    const bundle = made.stdout.trim();
    assert.equal(made.stdout, `${bundle}\n`);
    assert.equal(dirname(bundle), join(dir, 'out'));
    const files = await unpack(bundle, join(dir, 'unpacked'));
    assert.equal(files.get('logs/shell-exits.log').toString(), exits);
    assert.equal(JSON.parse(files.get('config.json')).webhook, 'https://(masked)@hooks.example/till?(masked)');
    assertNoSecret(files, [planted.apiKey, planted.password, planted.query, 'e'.repeat(64), 'f'.repeat(64)]);
    assert.match(files.get('screens.txt').toString(), /there is no display/);

    // A folder that cannot be made: a sentence, no path, status 1.
    await writeFile(join(dir, 'file'), '');
    const refused = await runGrouped(support, ['--output', join(dir, 'file', 'sub')], {env});
    assert.equal(refused.code, 1);
    assert.equal(refused.stdout, '');
    assert.equal(refused.stderr, `The folder ${join(dir, 'file', 'sub')} cannot be made: Not a directory.\n`);

    // It starts without the window libraries.
    const elf = await runGrouped('readelf', ['-d', support]);
    assert.equal(elf.code, 0, elf.stderr);
    assert.doesNotMatch(elf.stdout, /NEEDED.*(gtk|webkit|gdk|javascriptcore)/i);
  } finally {
    await rm(dir, {recursive: true, force: true});
  }
});
