// A desktop of its own for the real shell: a virtual display with a small
// window manager, a private session bus, sandboxed XDG folders, WebKit's
// own WebDriver to read and drive the pages inside the window, and the
// readers of /proc that tests and benchmarks share. The tests' till
// helpers are in harness.mjs.
import {spawn, execFile, execFileSync} from 'node:child_process';
import {mkdtemp, rm, mkdir, writeFile, readFile, readdir, symlink} from 'node:fs/promises';
import {openSync, closeSync, readFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join, dirname, basename} from 'node:path';
import {createServer} from 'node:net';
import {request as httpRequestRaw} from 'node:http';
import {promisify} from 'node:util';

/// The text of a file under /proc. The kernel hands most of them out a page
/// at a time, and the fs/promises readFile of Node.js 18 stops after the
/// first read of a file that reports no size: /proc/PID/maps would lose all
/// but its first 4 KiB.
export function procFile(path, encoding = 'utf8') {
  return readFileSync(path, encoding);
}

/// Clock ticks a second, the unit of the times in stat files.
export const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], {encoding: 'utf8'}).trim()) || 100;

/// A process's (or thread's) stat file: its name, its state letter, its
/// parent, the CPU time it has used (user and system, in clock ticks) and
/// its start time in clock ticks since boot. The name may hold spaces and
/// parentheses, so the fields are read after the last ')'.
export function procStat(path) {
  const stat = procFile(path, 'latin1');
  const close = stat.lastIndexOf(')');
  const fields = stat.slice(close + 2).split(' ');
  return {name: stat.slice(stat.indexOf('(') + 1, close), state: fields[0],
    ppid: Number(fields[1]), cpuTicks: Number(fields[11]) + Number(fields[12]), started: Number(fields[19])};
}

export const run = promisify(execFile);

// The shell the desktop starts unless told another: LARKO_BINARY, read when
// it is started, so that a bench may set it after importing this module.
const defaultShell = () => process.env.LARKO_BINARY;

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

/// One HTTP request (a JSON body, when given) with a deadline that holds on
/// every supported Node.js: Node.js 18's fetch may never abort once the
/// collector has run while it waits. Gives {status, ok, text}.
export function httpRequest(url, {method = 'GET', body, ms = 10000} = {}) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : JSON.stringify(body);
    const headers = payload === undefined ? {} :
      {'content-type': 'application/json', 'content-length': Buffer.byteLength(payload)};
    let timer;
    const fail = (error) => {
      clearTimeout(timer);
      reject(error);
    };
    const request = httpRequestRaw(url, {method, headers, agent: false}, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('error', fail);
      response.on('end', () => {
        clearTimeout(timer);
        const status = response.statusCode;
        resolve({status, ok: status >= 200 && status < 300, text: Buffer.concat(chunks).toString('utf8')});
      });
    });
    timer = setTimeout(() => request.destroy(new Error(`no answer within ${ms} ms`)), ms);
    request.on('error', fail);
    request.end(payload);
  });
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

/// Whether a socket of this process could listen on 127.0.0.1:`port` now
/// (it is let go again at once).
export async function canListen(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

/// Starts a desktop program in a process group of its own, so that close()
/// can end it with whatever it started. Its standard output and error go to
/// `log`, a file, never to a pipe: a grandchild holding a pipe open would
/// keep the test process waiting. `child.output` reads the file. With
/// `reportFd`, descriptor 3 of the child is a pipe for one line it reports
/// (a display number, a bus address); readReport() reads it and closes it.
function start(cmd, args, {log, reportFd = false, ...options}) {
  const fd = openSync(log, 'a');
  let child;
  try {
    const stdio = ['ignore', fd, fd, ...(reportFd ? ['pipe'] : [])];
    // Its own group keeps it out of reach of a signal to the test's group,
    // so it is told to end when the test process dies, however it dies.
    child = spawn('setpriv', ['--pdeathsig', 'SIGKILL', '--', cmd, ...args], {stdio, detached: true, ...options});
  } finally {
    closeSync(fd);
  }
  child.grouped = true;
  // What the tests look for: the program, not the wrapper that exec()s it.
  child.spawnargs = [cmd, ...args];
  child.log = log;
  let kept = '';
  Object.defineProperty(child, 'output', {
    get() {
      try {
        kept = readFileSync(log, 'utf8');
      } catch {
        // the desktop's folder is gone: what was read last
      }
      return kept;
    },
  });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({code, signal})));
  // An early failure (no such program) is seen as an exit.
  child.on('error', () => {});
  return child;
}

/// The first line a child writes on its report descriptor; the pipe is
/// closed then, so that nothing the child started can hold the test.
function readReport(child, what, ms = 30000) {
  const pipe = child.stdio[3];
  return new Promise((resolve, reject) => {
    let text = '';
    const finish = (error, line) => {
      clearTimeout(timer);
      pipe.destroy();
      if (error) reject(error);
      else resolve(line);
    };
    const timer = setTimeout(() => finish(new Error(`timed out waiting for ${what}: ${child.output}`)), ms);
    pipe.setEncoding('utf8');
    pipe.on('data', (chunk) => {
      text += chunk;
      const newline = text.indexOf('\n');
      if (newline >= 0) finish(null, text.slice(0, newline).trim());
    });
    pipe.on('end', () => finish(new Error(`${what}: ${cmdName(child)} ended without it: ${child.output}`)));
    pipe.on('error', (error) => finish(error));
  });
}

const cmdName = (child) => child.spawnargs[0];

/// Sends `signal` to the child's process group (or to the child alone when
/// someone else started it without one).
function signalChild(child, signal) {
  try {
    if (child.grouped) process.kill(-child.pid, signal);
    else child.kill(signal);
  } catch {
    // the group is empty already
  }
}

/// Ends a child and its process group: SIGTERM, then SIGKILL after `ms` to
/// whatever of the group is left.
async function stopChild(child, ms = 3000) {
  if (!child?.pid) return;
  if (child.exitCode === null && child.signalCode === null) {
    signalChild(child, 'SIGTERM');
    const timer = setTimeout(() => signalChild(child, 'SIGKILL'), ms);
    await child.exited;
    clearTimeout(timer);
  }
  // What the leader left behind in its group goes too.
  signalChild(child, 'SIGKILL');
}

/// Waits until none of `pids` is left (or `ms` pass).
async function gone(pids, ms = 5000) {
  const end = Date.now() + ms;
  let left = pids;
  while (left.length > 0 && Date.now() < end) {
    await sleep(20);
    left = left.filter((pid) => {
      try {
        return procStat(`/proc/${pid}/stat`).state !== 'Z';
      } catch {
        return false;
      }
    });
  }
  return left;
}

/// The session bus of a test desktop: the services of a normal session
/// except the accessibility bus, whose services would outlive the test
/// (WebKit asks for it even with NO_AT_BRIDGE), listening in the desktop's
/// own folder.
async function writeBusConfig(dir) {
  const services = join(dir, 'bus-services');
  await mkdir(services, {recursive: true});
  const system = '/usr/share/dbus-1/services';
  for (const name of await readdir(system).catch(() => [])) {
    if (!name.startsWith('org.a11y.')) await symlink(join(system, name), join(services, name));
  }
  const config = join(dir, 'bus.conf');
  await writeFile(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>${services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  return config;
}

/// Starts Xorg with the dummy video driver, whose outputs DUMMY0, DUMMY1, …
/// can be switched on as monitors.
async function startDummyX(desktop) {
  const config = join(desktop.dir, 'xorg.conf');
  await writeFile(config, `Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 4096 768
  EndSubSection
EndSection
`);
  return desktop.start('Xorg', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp', '-config', config,
    '-logfile', join(desktop.dir, 'logs', 'xorg.log')], {reportFd: true});
}

async function addDummyMonitors(desktop, monitors) {
  const env = desktop.toolEnv();
  for (let i = 1; i < monitors; i++) {
    await run('xrandr', ['--addmode', `DUMMY${i}`, '1024x768'], {env});
    await run('xrandr', ['--output', `DUMMY${i}`, '--mode', '1024x768', '--pos', `${1024 * i}x0`], {env});
  }
  // Until a client has listed the monitors once, the server answers GTK's
  // question for the active ones with the first alone.
  await run('xrandr', ['--listmonitors'], {env});
}

/// One isolated desktop: display, window manager, session bus, folders.
/// Every program it starts runs in a process group of its own; close() ends
/// each group, and every process that names this desktop's folders or bus
/// in its environment.
export class Desktop {
  /// `monitors` above 1: an X server whose monitors (1024 x 768 each) lie
  /// side by side, left to right, as GTK sees real ones (Xorg's dummy
  /// driver; Xvfb gives GTK a single monitor).
  static async create({bus = true, windowManager = true, monitors = 1} = {}) {
    const desktop = new Desktop();
    desktop.dir = await mkdtemp(join(tmpdir(), 'larko-e2e-'));
    desktop.children = [];
    for (const sub of ['home', 'config', 'data', 'logs']) await mkdir(join(desktop.dir, sub), {recursive: true});
    desktop.configPath = join(desktop.dir, 'config', 'larko', 'config.json');
    try {
      const xvfb = monitors > 1 ? await startDummyX(desktop) :
        desktop.start('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
          {reportFd: true});
      const number = await readReport(xvfb, 'the Xvfb display number');
      if (!/^\d+$/.test(number)) throw new Error(`Xvfb reported display "${number}"`);
      desktop.display = `:${number}`;
      if (monitors > 1) await addDummyMonitors(desktop, monitors);
      // The window manager and the bus run with the caller's environment:
      // the desktop's own folders are the shell's alone (services the bus
      // starts are found by its address when the desktop closes).
      if (windowManager) desktop.startWindowManager();
      if (bus) {
        const config = await writeBusConfig(desktop.dir);
        const daemon = desktop.start('dbus-daemon',
          [`--config-file=${config}`, '--nofork', '--nopidfile', '--print-address=3'],
          {reportFd: true, env: desktop.toolEnv()});
        desktop.bus = await readReport(daemon, 'the session bus address');
        if (!desktop.bus.startsWith('unix:')) throw new Error(`dbus-daemon reported "${desktop.bus}"`);
      }
    } catch (error) {
      await desktop.close();
      throw error;
    }
    return desktop;
  }

  /// Starts a program of this desktop (its output in logs/), ended by close().
  start(cmd, args, options = {}) {
    const log = join(this.dir, 'logs', `${this.children.length}-${basename(cmd)}.log`);
    const child = start(cmd, args, {log, ...options});
    this.children.push(child);
    return child;
  }

  /// Starts this desktop's window manager (again, when one has ended).
  startWindowManager() {
    return this.start('openbox', ['--sm-disable'], {env: this.toolEnv()});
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
      // A sanitizer build reports as the test run asks.
      ASAN_OPTIONS: process.env.ASAN_OPTIONS,
      UBSAN_OPTIONS: process.env.UBSAN_OPTIONS,
      LSAN_OPTIONS: process.env.LSAN_OPTIONS,
      ...extra,
    };
    env.DBUS_SESSION_BUS_ADDRESS = this.bus ?? 'unix:path=/nonexistent/bus';
    for (const [key, value] of Object.entries(env)) if (value === undefined) delete env[key];
    return env;
  }

  /// The environment of the desktop's own programs and of the X tools whose
  /// output the tests read: the caller's, this display, and a UTF-8 locale
  /// whatever the caller's, so that xprop prints titles as text rather than
  /// escaped bytes.
  toolEnv() {
    return {...process.env, DISPLAY: this.display, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8'};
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
  startShell(extraEnv = {}, binary = defaultShell()) {
    return this.start(binary, [], {env: this.env(extraEnv)});
  }

  /// Starts WebKit's WebDriver; the session it opens starts the shell.
  async startDriver(extraEnv = {}) {
    const port = await freePort();
    const driver = this.start('WebKitWebDriver', [`--port=${port}`], {
      env: this.env({LARKO_AUTOMATION: '1', ...extraEnv}),
    });
    // A driver that cannot start says why in its own words: that, not a
    // time-out, is the error.
    let ended = null;
    driver.exited.then((end) => { ended = end; });
    const said = () => driver.output.trim() || '(it wrote nothing)';
    await waitFor('WebDriver', async () =>
      ended || (await httpRequest(`http://127.0.0.1:${port}/status`, {ms: 2000})).ok, 10000, 50)
      .catch((error) => { throw new Error(`${error.message}; WebKitWebDriver wrote: ${said()}`); });
    if (ended) throw new Error(`WebKitWebDriver ended (${ended.signal ?? `status ${ended.code}`}): ${said()}`);
    return new Driver(`http://127.0.0.1:${port}`);
  }

  async xdotool(args) {
    const {stdout} = await run('xdotool', args, {env: this.toolEnv()});
    return stdout.trim();
  }

  /// Closes a window as its close button does: the window manager asks the
  /// program to close it. (xdotool's windowclose destroys the X window
  /// behind the toolkit's back, which may end the program with an X error.)
  async closeWindow(windowId) {
    await run('wmctrl', ['-i', '-c', windowId], {env: this.toolEnv()});
  }

  async xprop(windowId, property) {
    const {stdout} = await run('xprop', ['-id', windowId, property], {env: this.toolEnv()});
    return stdout.trim();
  }

  /// Window ids whose title matches `pattern`, with their titles.
  async windows(pattern = 'Larko Till', {visible = true} = {}) {
    try {
      const args = ['search', ...(visible ? ['--onlyvisible'] : []), '--name', pattern];
      const {stdout} = await run('xdotool', args, {env: this.toolEnv()});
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
    await run('import', ['-window', 'root', path], {env: this.toolEnv()});
  }

  /// The colours ("#rrggbb") on the screen at `points`, [x, y] pairs.
  async screenColours(points) {
    const {stdout} = await run('import', ['-window', 'root', '-depth', '8', 'ppm:-'],
      {env: this.toolEnv(), encoding: 'buffer', maxBuffer: 64 << 20});
    const header = stdout.subarray(0, 40).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
    if (!header) throw new Error('the screen could not be read');
    const width = Number(header[1]);
    return points.map(([x, y]) => {
      const at = header[0].length + (y * width + x) * 3;
      return '#' + stdout.subarray(at, at + 3).toString('hex');
    });
  }

  /// Process ids of everything started in this desktop's environment,
  /// relaunched shells and device agents included.
  async processes() {
    return this.#named([`XDG_RUNTIME_DIR=${this.dir}\0`]);
  }

  /// Processes whose environment holds one of `markers`.
  async #named(markers) {
    const pids = [];
    for (const entry of await readdir('/proc')) {
      if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
      try {
        const environ = procFile(`/proc/${entry}/environ`, 'latin1');
        if (markers.some((marker) => environ.includes(marker))) pids.push(Number(entry));
      } catch {
        // gone already, or not ours to read
      }
    }
    return pids;
  }

  /// Ends the desktop: each program's process group (newest first), then
  /// whatever still names this desktop's folders or bus in its environment
  /// (relaunched shells, device agents, services the bus started), and
  /// waits until they are gone.
  async close() {
    if (this.closed) return;
    this.closed = true;
    for (const child of [...this.children].reverse()) await stopChild(child);
    const markers = [`XDG_RUNTIME_DIR=${this.dir}\0`];
    // The bus hands its services its address, perhaps without the guid.
    if (this.bus) markers.push(`DBUS_SESSION_BUS_ADDRESS=${this.bus.split(',')[0]}`);
    const left = await this.#named(markers);
    for (const pid of left) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // ended meanwhile
      }
    }
    const stuck = await gone(left);
    // LARKO_KEEP_E2E=1 keeps the folder, logs included, for a look afterwards.
    if (!process.env.LARKO_KEEP_E2E) await rm(this.dir, {recursive: true, force: true});
    else console.log(`# kept the desktop folder ${this.dir}`);
    if (stuck.length > 0) throw new Error(`processes of the desktop did not end: ${stuck.join(' ')}`);
  }
}

/// A small WebDriver client.
export class Driver {
  constructor(base) {
    this.base = base;
  }
  async request(method, path, body, ms = 60000) {
    const response = await httpRequest(this.base + path, {method, body, ms});
    const json = JSON.parse(response.text);
    if (!response.ok) {
      const error = new Error(`WebDriver ${method} ${path}: ${json.value?.error} ${json.value?.message}`);
      error.webdriver = json.value;
      throw error;
    }
    return json.value;
  }
  async newSession(ms = 30000, binary = defaultShell()) {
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
