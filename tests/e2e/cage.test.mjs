// The till under cage, the single-application Wayland compositor of kiosk
// builds: the main window full screen, its pages drawn, its commands
// answered, and what becomes of the customer display beside it.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {execFile} from 'node:child_process';
import {writeFileSync} from 'node:fs';
import {chmod, chown, mkdir, stat, symlink} from 'node:fs/promises';
import {join} from 'node:path';
import {promisify} from 'node:util';
import {
  Desktop, agentPids, copyLayout, freePort, keeperPids, procStat, shellPids, startTill, tillConfig, trustWitness,
  trustedLayout, trustedScript, waitFor,
} from './harness.mjs';

const run = promisify(execFile);

/// Why cage cannot run here, or nothing. Cage 0.1.4 will not start without
/// Xwayland, and screenshots need grim.
async function missing() {
  for (const tool of ['cage', 'Xwayland', 'grim']) {
    try {
      await run('sh', ['-c', `command -v ${tool}`]);
    } catch {
      return `${tool} is not installed (scripts/install-deps.sh installs it)`;
    }
  }
  return undefined;
}
const skip = await missing();

/// Starts cage without a screen (headless backend with `outputs` outputs of
/// 1280 x 720 side by side, no input devices, software drawing) in a folder
/// of the desktop, with cage's `options`. Cage refuses to start as root, so under root it runs as nobody;
/// the shell then reaches it through the socket's path, as any client may.
/// Its own application only waits, unless `app` says what it runs. Gives
/// the socket's name in the desktop's runtime folder and cage's process.
async function startCage(desktop, outputs, options = [], app = ['sleep', 'infinity']) {
  const runtime = join(desktop.dir, 'cage');
  await mkdir(runtime, {mode: 0o700});
  let user = [];
  if (process.getuid() === 0) {
    await chmod(desktop.dir, 0o711);
    await chown(runtime, 65534, 65534);
    user = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', '--'];
  }
  const env = {
    // Without a home, cage 0.1.4 crashes as it leaves an output out (-m last).
    PATH: process.env.PATH, HOME: runtime, XDG_RUNTIME_DIR: runtime,
    WLR_BACKENDS: 'headless', WLR_HEADLESS_OUTPUTS: String(outputs),
    WLR_LIBINPUT_NO_DEVICES: '1', WLR_RENDERER: 'pixman',
  };
  // A name, not a path: the engine's sandbox hands its page processes the
  // socket named WAYLAND_DISPLAY in the runtime folder. Made first, so that
  // cage's own application finds it.
  const socket = join(runtime, 'wayland-0');
  const name = 'wayland-cage';
  await symlink(socket, join(desktop.dir, name));
  const [cmd, ...args] = [...user, 'cage', ...options, '--', ...app];
  const cage = desktop.start(cmd, args, {env});
  await waitFor('cage', () => stat(socket).then(() => true, () => false));
  return {name, cage};
}

/// The colours ("#rrggbb") cage shows at `points`, [x, y] pairs in the
/// outputs' layout, from a screenshot through its screen-copy protocol.
async function screenColours(desktop, socket, points) {
  const {stdout} = await run('grim', ['-t', 'ppm', '-'], {
    env: {...process.env, XDG_RUNTIME_DIR: desktop.dir, WAYLAND_DISPLAY: socket}, encoding: 'buffer', maxBuffer: 64 << 20,
  });
  const header = stdout.subarray(0, 40).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  if (!header) throw new Error('the screenshot could not be read');
  const width = Number(header[1]);
  return points.map(([x, y]) => {
    const at = header[0].length + (y * width + x) * 3;
    return '#' + stdout.subarray(at, at + 3).toString('hex');
  });
}

/// The environment of a shell that is cage's client: Wayland only, its
/// conversation with cage in its log.
const wayland = (socket) => ({WAYLAND_DISPLAY: socket, GDK_BACKEND: 'wayland', DISPLAY: undefined, WAYLAND_DEBUG: 'client'});

/// What cage told the shell's windows, in order: the size it gave and how
/// many states it set (of maximized, fullscreen, resizing, activated, tiled).
const configures = (shell) => [...shell.output.matchAll(/ xdg_toplevel@(\d+)\.configure\((\d+), (\d+), array\[(\d+)\]\)/g)]
  .map(([, id, width, height, bytes]) => ({id: Number(id), width: Number(width), height: Number(height), states: Number(bytes) / 4}));

/// The requests the shell made of its windows.
const requests = (shell) => [...shell.output.matchAll(/ -> xdg_toplevel@\d+\.(.*)$/gm)].map(([, request]) => request);

/// Whether, after the shell's start-up line `moment` ("[start] … splash
/// painted"), it handed cage a frame of `width` × `height` and cage answered
/// that frame's callback, which it does once it has shown the frame: the
/// client's half of a drawing, read from its protocol log.
function frameShownAfter(shell, moment, width, height) {
  const log = shell.output;
  const from = log.search(new RegExp(`\\[start\\] \\d+ ms: ${moment}\\n`));
  if (from < 0) return false;
  const after = log.slice(from);
  const sized = new Set([...after.matchAll(new RegExp(`create_buffer\\(new id wl_buffer@(\\d+), \\d+, ${width}, ${height},`, 'g'))]
    .map(([, buffer]) => buffer));
  // attach(buffer) … frame(callback) … commit(): one frame of the surface.
  for (const [, surface, buffer] of after.matchAll(/ -> wl_surface@(\d+)\.attach\(wl_buffer@(\d+), 0, 0\)/g)) {
    if (!sized.has(buffer)) continue;
    const frame = new RegExp(`wl_surface@${surface}\\.attach\\(wl_buffer@${buffer}, 0, 0\\)[^]*?-> wl_surface@${surface}\\.frame\\(new id wl_callback@(\\d+)\\)[^]*?-> wl_surface@${surface}\\.commit\\(\\)`).exec(after);
    if (frame && after.slice(frame.index).includes(`wl_callback@${frame[1]}.done(`)) return true;
  }
  return false;
}

/// Waits for the colours at `points` to be `expected`; a failure gives the
/// last ones.
async function waitForColours(desktop, socket, what, points, expected, ms = 30000) {
  let last;
  await waitFor(what, async () => {
    last = await screenColours(desktop, socket, points);
    return last.every((colour, i) => colour === expected[i]);
  }, ms, 1000).catch((error) => {
    throw new Error(`${error.message}: ${JSON.stringify(last)} instead of ${JSON.stringify(expected)}`);
  });
}

const background = '#f6f5f2';

test('under cage the kiosk till is full screen on the output', {skip}, async () => {
  const desktop = await Desktop.create({windowManager: false});
  try {
    const {name: socket} = await startCage(desktop, 1);
    // No Node.js runtime: the splash page stays, and its background is known.
    const binary = await copyLayout(desktop, {node: false});
    await desktop.writeConfig({device: 'cage-till1', port: await freePort(), role: 'till'});
    const shell = desktop.startShell({...wayland(socket), LARKO_TRACE_START: '1'}, binary);
    // Cage maximizes every window and activates the newest; the third
    // state is the full screen asked for.
    await waitFor('the till full screen', () => configures(shell).at(-1)?.states === 3, 30000);
    assert.deepEqual(configures(shell).at(-1), {...configures(shell).at(-1), width: 1280, height: 720});
    assert.ok(requests(shell).includes('set_fullscreen(nil)'), requests(shell).join('\n'));
    // The splash drawn, and a whole frame of the output's size with it shown
    // by cage. Its screenshots on one output are no witness: they show the
    // window's background from before the page drew, long after cage has
    // shown the page's frames (with two outputs, below, they are right).
    await waitFor('the splash drawn and shown by cage', () => frameShownAfter(shell, 'splash painted', 1280, 720), 30000, 200);
  } finally {
    await desktop.close();
  }
});

// Cage keeps one window on top, maximized over the outputs it uses: all of
// them side by side. The customer window is no exception, so it covers the
// till until it closes. (Cage's -m last, the last output alone, crashes in
// most starts on the headless backend, so it is not tried here.)
for (const {name, options, width, screen} of [
  {name: 'across both outputs', options: [], width: 2560, screen: 'second'},
]) {
  test(`under cage with two outputs the till lies ${name}, and the customer display covers it while open`, {skip}, async () => {
    const desktop = await Desktop.create({windowManager: false});
    try {
      const {name: socket} = await startCage(desktop, 2, options);
      const port = await freePort();
      const {driver} = await startTill(desktop, port, {kiosk: true}, wayland(socket));
      const shell = desktop.children.at(-1);
      assert.deepEqual(await driver.execute('return [innerWidth, innerHeight]'), [width, 720]);
      const [till] = configures(shell);
      await waitFor('the till full screen', () => configures(shell).at(-1).states === 3);
      assert.deepEqual(configures(shell).at(-1), {id: till.id, width, height: 720, states: 3});

      // The till screen is drawn where the page lays it out: the staff chip
      // in its own colour, the bar white to both ends.
      const chip = await driver.execute(`const r = document.getElementById('staff-chip').getBoundingClientRect();
        return [Math.round(r.x + 6), Math.round(r.y + r.height / 2)]`);
      const points = [chip, [2, 2], [width - 3, 2]];
      const tillColours = ['#ecebe6', '#ffffff', '#ffffff'];
      const seen = (what, colours) => waitForColours(desktop, socket, what, points, colours);
      await seen('the till screen', tillColours);

      // Turned on, the customer display opens over the till, maximized as
      // the till is; the shell can place it nowhere else and says so when
      // asked again.
      const display = `http://127.0.0.1:${port}/customer-display`;
      assert.deepEqual(await driver.invoke('customer_display', {on: true, url: display}), ['ok', {screen}]);
      await waitFor('the till deactivated', () => configures(shell).at(-1).id === till.id &&
        configures(shell).at(-1).states === 2);
      const customer = configures(shell).filter(({id}) => id !== till.id).at(-1);
      assert.deepEqual([customer.width, customer.height], [width, 720]);
      await seen('the customer display over the till', points.map(() => background));
      assert.deepEqual(await driver.invoke('customer_display', {on: true, url: display}), ['ok', {screen: 'window'}]);

      // Covered, the till still answers its commands; closed, the customer
      // display gives the till back.
      assert.deepEqual(await driver.invoke('customer_display', {on: false}), ['ok', {screen: 'closed'}]);
      await waitFor('the till active again', () => configures(shell).at(-1).states === 3);
      await seen('the till screen again', tillColours);
    } finally {
      await desktop.close();
    }
  });
}

// Cage ends when its application ends: run as cage's application, the
// keeper must outlive a restart of the till app, which happens inside its
// own process.
test('under cage, restart_app brings the till back and cage runs on', {skip}, async () => {
  const desktop = await Desktop.create({windowManager: false, bus: false});
  let layout;
  // The first till screen restarts the till app once it is trusted; the
  // script is put back before the next one loads.
  const witness = await trustWitness((count) => {
    if (count === 1) writeFileSync(layout.script, trustedScript(witness, ''));
  });
  try {
    layout = await trustedLayout(desktop, witness, "await window.larkoShell.invoke('restart_app', {});");
    await desktop.writeConfig(tillConfig(await freePort()));
    // Cage runs as nobody under root: so does its application then, in a
    // desktop that is nobody's.
    if (process.getuid() === 0) await run('chown', ['-R', '65534:65534', desktop.dir]);
    // Cage's application is the shell itself (env execs it, the same
    // process), with the desktop's environment and cage's socket.
    const env = desktop.env({WAYLAND_DISPLAY: 'wayland-cage', GDK_BACKEND: 'wayland', DISPLAY: undefined});
    const app = ['env', '-i', ...Object.entries(env).map(([key, value]) => `${key}=${value}`), layout.binary];
    const {cage} = await startCage(desktop, 1, [], app);
    let cageEnded = null;
    cage.exited.then((end) => { cageEnded = end; });
    await waitFor('the till screen trusted', () => witness.seen.length === 1 || cageEnded, 60000, 100);
    assert.equal(cageEnded, null, `cage ended: ${cage.output}`);
    const [keeper] = await keeperPids(desktop);
    const [shell] = await shellPids(desktop);

    await waitFor('the till screen trusted after the restart', () => witness.seen.length === 2 || cageEnded, 60000, 100);
    assert.equal(cageEnded, null, `cage ended: ${cage.output}`);
    assert.deepEqual(await keeperPids(desktop), [keeper]);
    const shells = await shellPids(desktop);
    assert.equal(shells.length, 1);
    assert.notEqual(shells[0], shell);
    assert.equal(procStat(`/proc/${shells[0]}/stat`).ppid, keeper);
    await waitFor('one agent', async () => (await agentPids(desktop)).length === 1, 15000);
  } finally {
    witness.server.close();
    witness.server.closeAllConnections();
    await desktop.close();
  }
});
