// Runs the real shell in a real window: a virtual display with a small
// window manager, a private session bus, sandboxed XDG folders, and
// WebKit's own WebDriver to read and drive the pages inside the window.
import {spawn, execFile} from 'node:child_process';
import {mkdtemp, rm, mkdir, writeFile, readFile, readdir} from 'node:fs/promises';
import {tmpdir} from 'node:os';
import {join, dirname} from 'node:path';
import {createServer} from 'node:net';
import {promisify} from 'node:util';

const run = promisify(execFile);

export const larko = process.env.LARKO_BINARY;
if (!larko) throw new Error('set LARKO_BINARY to the larko executable');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/// Polls `check` until it gives a truthy value or `ms` pass.
export async function waitFor(what, check, ms = 15000, every = 100) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(every);
  }
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

/// Starts a program and keeps it for cleanup; output goes to `log` lines.
function start(cmd, args, options = {}) {
  const child = spawn(cmd, args, {stdio: ['ignore', 'pipe', 'pipe'], ...options});
  child.output = '';
  const collect = (chunk) => {
    child.output += chunk;
  };
  child.stdout.on('data', collect);
  child.stderr.on('data', collect);
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({code, signal})));
  return child;
}

async function stopChild(child, ms = 3000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), ms);
  await child.exited;
  clearTimeout(timer);
}

/// One isolated desktop: display, window manager, session bus, folders.
export class Desktop {
  static async create({bus = true, windowManager = true} = {}) {
    const desktop = new Desktop();
    desktop.dir = await mkdtemp(join(tmpdir(), 'larko-e2e-'));
    desktop.children = [];
    const xvfb = start('Xvfb', ['-displayfd', '1', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp']);
    desktop.children.push(xvfb);
    const number = await waitFor('Xvfb', () => xvfb.output.match(/^(\d+)\n/)?.[1], 30000, 20);
    desktop.display = `:${number}`;
    if (windowManager) {
      desktop.children.push(start('openbox', ['--sm-disable'], {env: {...process.env, DISPLAY: desktop.display}}));
    }
    if (bus) {
      const daemon = start('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1']);
      desktop.children.push(daemon);
      desktop.bus = await waitFor('session bus', () => daemon.output.match(/^(unix:\S+)\n/m)?.[1], 30000, 20);
    }
    for (const sub of ['home', 'config', 'data']) await mkdir(join(desktop.dir, sub), {recursive: true});
    desktop.configPath = join(desktop.dir, 'config', 'larko', 'config.json');
    return desktop;
  }

  /// The environment the shell runs with: nothing of the real user's.
  env(extra = {}) {
    const env = {
      PATH: process.env.PATH,
      DISPLAY: this.display,
      HOME: join(this.dir, 'home'),
      XDG_CONFIG_HOME: join(this.dir, 'config'),
      XDG_DATA_HOME: join(this.dir, 'data'),
      XDG_RUNTIME_DIR: this.dir,
      LARKO_CONFIG: this.configPath,
      // No accessibility bus: it would outlive the test.
      NO_AT_BRIDGE: '1',
      ...extra,
    };
    env.DBUS_SESSION_BUS_ADDRESS = this.bus ?? 'unix:path=/nonexistent/bus';
    for (const [key, value] of Object.entries(env)) if (value === undefined) delete env[key];
    return env;
  }

  async writeConfig(config) {
    await mkdir(dirname(this.configPath), {recursive: true});
    await writeFile(this.configPath, typeof config === 'string' ? config : JSON.stringify(config));
  }

  /// The device directory of a configuration at configPath (LARKO_CONFIG
  /// puts device directories beside the file).
  deviceDir(device) {
    return join(dirname(this.configPath), device);
  }

  /// Starts the shell directly (not through WebDriver).
  startShell(extraEnv = {}, binary = larko) {
    const child = start(binary, [], {env: this.env(extraEnv)});
    this.children.push(child);
    return child;
  }

  /// Starts WebKit's WebDriver; the session it opens starts the shell.
  async startDriver(extraEnv = {}) {
    const port = await freePort();
    const driver = start('WebKitWebDriver', [`--port=${port}`], {
      env: this.env({LARKO_AUTOMATION: '1', ...extraEnv}),
    });
    this.children.push(driver);
    await waitFor('WebDriver', async () => (await fetch(`http://127.0.0.1:${port}/status`)).ok, 10000, 50);
    return new Driver(`http://127.0.0.1:${port}`);
  }

  async xdotool(args) {
    const {stdout} = await run('xdotool', args, {env: {...process.env, DISPLAY: this.display}});
    return stdout.trim();
  }

  async xprop(windowId, property) {
    const {stdout} = await run('xprop', ['-id', windowId, property], {env: {...process.env, DISPLAY: this.display}});
    return stdout.trim();
  }

  /// Window ids whose title matches `pattern`, with their titles.
  async windows(pattern = 'Larko Till', {visible = true} = {}) {
    try {
      const args = ['search', ...(visible ? ['--onlyvisible'] : []), '--name', pattern];
      const {stdout} = await run('xdotool', args, {env: {...process.env, DISPLAY: this.display}});
      return stdout.split('\n').filter(Boolean);
    } catch {
      return [];
    }
  }

  /// Waits for the till window to show and gives its id.
  async tillWindow(pattern = 'Larko Till') {
    const ids = await waitFor('the till window', async () => {
      const found = await this.windows(pattern);
      return found.length > 0 && found;
    });
    return ids[0];
  }

  /// What the window manager and the window say about the till window.
  async windowState(windowId) {
    const name = await this.xprop(windowId, '_NET_WM_NAME');
    const state = await this.xprop(windowId, '_NET_WM_STATE');
    const hints = await this.xprop(windowId, '_MOTIF_WM_HINTS').catch(() => '');
    const title = name.match(/= "(.*)"$/)?.[1];
    // Motif hints "flags, functions, decorations, …": flag 2 set and
    // decorations 0 means no border.
    const motif = hints.match(/= (.*)$/)?.[1]?.split(',').map((x) => parseInt(x, 16));
    return {
      title,
      fullscreen: state.includes('_NET_WM_STATE_FULLSCREEN'),
      maximized: state.includes('_NET_WM_STATE_MAXIMIZED_VERT') && state.includes('_NET_WM_STATE_MAXIMIZED_HORZ'),
      hidden: state.includes('_NET_WM_STATE_HIDDEN'),
      decorated: !(motif && (motif[0] & 2) && motif[2] === 0),
    };
  }

  async screenshot(path) {
    await mkdir(dirname(path), {recursive: true});
    await run('import', ['-window', 'root', path], {env: {...process.env, DISPLAY: this.display}});
  }

  /// Process ids of everything started in this desktop's environment,
  /// relaunched shells and device agents included.
  async processes() {
    const marker = `XDG_RUNTIME_DIR=${this.dir}\0`;
    const pids = [];
    for (const entry of await readdir('/proc')) {
      if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
      try {
        if ((await readFile(`/proc/${entry}/environ`, 'latin1')).includes(marker)) pids.push(Number(entry));
      } catch {
        // gone already, or not ours to read
      }
    }
    return pids;
  }

  async close() {
    for (const child of this.children.reverse()) await stopChild(child);
    for (const pid of await this.processes()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // ended meanwhile
      }
    }
    await rm(this.dir, {recursive: true, force: true});
  }
}

/// A small WebDriver client.
export class Driver {
  constructor(base) {
    this.base = base;
  }
  async request(method, path, body, ms = 60000) {
    const response = await fetch(this.base + path, {
      method,
      headers: {'content-type': 'application/json'},
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(ms),
    });
    const json = await response.json();
    if (!response.ok) {
      const error = new Error(`WebDriver ${method} ${path}: ${json.value?.error} ${json.value?.message}`);
      error.webdriver = json.value;
      throw error;
    }
    return json.value;
  }
  async newSession(ms = 30000, binary = larko) {
    const value = await this.request('POST', '/session', {
      capabilities: {alwaysMatch: {'webkitgtk:browserOptions': {binary, args: []}}},
    }, ms).catch((error) => {
      throw new Error(`WebDriver POST /session: ${error.message}`);
    });
    this.session = value.sessionId;
    return value;
  }
  cmd(method, path, body) {
    return this.request(method, `/session/${this.session}${path}`, body);
  }
  url() {
    return this.cmd('GET', '/url');
  }
  title() {
    return this.cmd('GET', '/title');
  }
  execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', {script, args});
  }
  /// Runs `body` (which must end by calling done(value)) in the page.
  executeAsync(script, args = []) {
    return this.cmd('POST', '/execute/async', {script, args});
  }
  /// Navigates the main window and waits until the page has settled there.
  async goto(url) {
    await this.cmd('POST', '/url', {url}).catch(() => {});
    await waitFor(`page ${url}`, async () =>
      (await this.execute('return document.readyState === "complete" && location.href')) === url, 15000);
  }
  /// The message and details the splash page shows, or false while it shows
  /// none.
  splashMessage() {
    return this.execute(`return document.body.classList.contains('failed') &&
      [document.getElementById('err').textContent, document.getElementById('detail-text').textContent]`);
  }
  /// Calls a shell command from the page; gives ['ok', answer] or ['err', text].
  /// A WebDriver-level failure (not the page's answer) is tried once more:
  /// under load the driver now and then loses an asynchronous script.
  async invoke(command, args = {}) {
    const call = () => this.executeAsync(
      `const done = arguments[arguments.length - 1];
       if (!window.larkoShell) { done(['absent']); return; }
       window.larkoShell.invoke(arguments[0], arguments[1]).then((v) => done(['ok', v]), (e) => done(['err', e]));`,
      [command, args]);
    try {
      return await call();
    } catch (error) {
      if (!error.webdriver) throw error;
      await sleep(500);
      return call();
    }
  }
  async deleteSession() {
    if (this.session) await this.request('DELETE', `/session/${this.session}`).catch(() => {});
    this.session = undefined;
  }
}

export {readFile};

/// The configuration of a till whose service listens on `port`.
export function tillConfig(port, extra = {}) {
  return {device: 'e2e-till1', port, role: 'till', store: 'local-e2e', kiosk: false, ...extra};
}

/// The process ids of the device agents running for `desktop` (node on
/// agent.mjs), newest last.
export async function agentPids(desktop) {
  const pids = [];
  for (const pid of await desktop.processes()) {
    try {
      const cmdline = (await readFile(`/proc/${pid}/cmdline`, 'utf8')).split('\0');
      if (cmdline.some((arg) => arg.endsWith('agent.mjs'))) pids.push(pid);
    } catch {
      // gone
    }
  }
  return pids.sort((a, b) => a - b);
}

/// The process ids of shells (not helpers) running for `desktop`.
export async function shellPids(desktop) {
  const pids = [];
  for (const pid of await desktop.processes()) {
    try {
      const cmdline = (await readFile(`/proc/${pid}/cmdline`, 'utf8')).split('\0').filter(Boolean);
      const state = (await readFile(`/proc/${pid}/stat`, 'utf8')).split(') ')[1]?.[0];
      if (cmdline.length === 1 && cmdline[0].endsWith('/larko') && state !== 'Z') pids.push(pid);
    } catch {
      // gone
    }
  }
  return pids;
}

/// Starts a shell through WebDriver with a till configuration and waits for
/// the till screen served by the device agent.
export async function startTill(desktop, port, extra = {}) {
  await desktop.writeConfig(tillConfig(port, extra));
  const driver = await desktop.startDriver();
  await driver.newSession();
  const till = `http://127.0.0.1:${port}/?agent=${port}`;
  await waitFor('the till screen', async () => (await driver.url()) === till, 30000, 200);
  await waitFor('the till screen loaded', async () =>
    (await driver.execute('return document.readyState')) === 'complete', 15000);
  return {driver, till};
}

/// A copy of the installed layout (executable, shell module, resources and
/// the `node` link) in the desktop's folder, for tests that change a part of
/// it: no Node.js runtime, or another device agent. Gives the executable.
export async function copyLayout(desktop, {node = true, agent} = {}) {
  const {copyFile, cp, symlink, realpath} = await import('node:fs/promises');
  const from = dirname(await realpath(larko));
  const to = join(desktop.dir, 'layout');
  await mkdir(to, {recursive: true});
  await copyFile(join(from, 'larko'), join(to, 'larko'));
  await copyFile(join(from, 'liblarko-shell.so'), join(to, 'liblarko-shell.so'));
  await cp(join(from, 'resources'), join(to, 'resources'), {recursive: true});
  if (node) await symlink(await realpath(join(from, 'node')), join(to, 'node'));
  if (agent !== undefined) await writeFile(join(to, 'resources', 'agent', 'agent.mjs'), agent);
  return join(to, 'larko');
}

/// Children of `pid` (of any of its threads) that have ended but were not
/// reaped.
export async function zombieChildren(pid) {
  const zombies = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, 'utf8');
      const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(ppid) === pid && state === 'Z') zombies.push(Number(entry));
    } catch {
      // gone
    }
  }
  return zombies;
}
