// The till on a desktop: the files it keeps there when it runs from an
// application image, its window class on X11 and app id on Wayland, and the
// customer display on a second monitor.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {execFile} from 'node:child_process';
import {mkdir, readFile, stat} from 'node:fs/promises';
import {join} from 'node:path';
import {promisify} from 'node:util';
import {Desktop, freePort, graphicsDriverLoaded, larko, shellPids, startTill, tillConfig, waitFor} from './harness.mjs';

const run = promisify(execFile);

test('started from an application image, the till is in the menu, once on the desktop and starts at sign-in', async () => {
  const desktop = await Desktop.create();
  try {
    await mkdir(join(desktop.dir, 'home', 'Desktop'));
    await desktop.writeConfig(tillConfig(await freePort()));
    // Any file stands for the image: only its path goes into the entries.
    desktop.startShell({APPIMAGE: larko});
    const entry = (tail) => '[Desktop Entry]\nType=Application\nName=Larko Till\nComment=Larko point of sale\n' +
      `Exec="${larko}"\n${tail}`;
    const launcher = entry('Icon=larko-till\nTerminal=false\nCategories=Office;Finance;\nStartupWMClass=larko-till\n');
    const files = {
      [join(desktop.dir, 'config', 'autostart', 'larko-till.desktop')]:
        entry('X-GNOME-Autostart-enabled=true\nTerminal=false\n'),
      [join(desktop.dir, 'data', 'applications', 'larko-till.desktop')]: launcher,
      [join(desktop.dir, 'home', 'Desktop', 'Larko Till.desktop')]: launcher,
      [join(desktop.dir, 'config', 'larko', '.desktop-icon')]: '1',
    };
    for (const [path, text] of Object.entries(files)) {
      assert.equal(await waitFor(path, () => readFile(path, 'utf8'), 30000), text, path);
    }
    const icon = await readFile(join(desktop.dir, 'data', 'icons', 'hicolor', '256x256', 'apps', 'larko-till.png'));
    assert.equal(icon.subarray(12, 16).toString(), 'IHDR');
    assert.deepEqual([icon.readUInt32BE(16), icon.readUInt32BE(20), icon[25]], [256, 256, 6]);
    assert.equal((await stat(join(desktop.dir, 'home', 'Desktop', 'Larko Till.desktop'))).mode & 0o777, 0o755);
    for (const path of Object.keys(files).filter((p) => p.endsWith('.desktop'))) {
      await run('desktop-file-validate', [path]);
    }

    // The window's class is the one the menu entry names.
    const till = await desktop.tillWindow();
    assert.equal(await desktop.xprop(till, 'WM_CLASS'), 'WM_CLASS(STRING) = "larko-till", "larko-till"');
  } finally {
    await desktop.close();
  }
});

/// A Wayland compositor without a screen (weston's headless backend with
/// its kiosk shell) in the desktop's runtime folder; gives the display name.
async function startWayland(desktop) {
  const name = 'wayland-larko';
  desktop.start('weston', [
    '--backend=headless-backend.so', '--shell=kiosk-shell.so', `--socket=${name}`, '--no-config',
    '--width=1600', '--height=1000',
  ], {env: {...process.env, XDG_RUNTIME_DIR: desktop.dir}});
  // Clients are served once its shell has loaded, whenever they connect.
  await waitFor('the Wayland compositor', () => stat(join(desktop.dir, name)).then(() => true, () => false));
  return name;
}

test('on a Wayland desktop the till window carries the menu entry\'s name as its app id', async () => {
  const desktop = await Desktop.create({windowManager: false});
  try {
    const display = await startWayland(desktop);
    // The shell's requests to the compositor, written to its log.
    const shell = desktop.startShell({
      WAYLAND_DISPLAY: display, GDK_BACKEND: 'wayland', DISPLAY: undefined, WAYLAND_DEBUG: 'client',
    });
    const requests = () => shell.output.split('\n')
      .map((line) => line.match(/ -> xdg_toplevel@\d+\.(.*)$/)?.[1]).filter(Boolean);
    // Without a configuration the set-up page shows, and titles the window.
    await waitFor('the set-up page', () => requests().includes('set_title("Larko Till · Set up")'), 30000);
    assert.ok(requests().includes('set_app_id("larko-till")'), requests().join('\n'));
    // No render node here: no compositing, and no graphics driver in the shell.
    const [pid] = await shellPids(desktop);
    assert.equal(await graphicsDriverLoaded(pid), false);
  } finally {
    await desktop.close();
  }
});

/// Where the window is, in root coordinates.
async function geometry(desktop, id) {
  const out = await desktop.xdotool(['getwindowgeometry', '--shell', id]);
  const value = (name) => Number(out.match(new RegExp(`^${name}=(\\d+)$`, 'm'))?.[1]);
  return {x: value('X'), y: value('Y'), width: value('WIDTH'), height: value('HEIGHT')};
}

test('on two monitors the customer display covers the second one and the till keeps the focus', async () => {
  const desktop = await Desktop.create({monitors: 2});
  try {
    // The till window opens on the monitor under the pointer: the first.
    await desktop.xdotool(['mousemove', '100', '100']);
    const port = await freePort();
    const {driver} = await startTill(desktop, port);
    const till = await desktop.tillWindow();
    assert.ok((await geometry(desktop, till)).x < 1024);

    const display = `http://127.0.0.1:${port}/customer-display`;
    assert.deepEqual(await driver.invoke('customer_display', {on: true, url: display}), ['ok', {screen: 'second'}]);
    const [customer] = await waitFor('the customer window', async () => {
      const found = await desktop.windows('Customer display');
      return found.length > 0 && found;
    });
    const second = {x: 1024, y: 0, width: 1024, height: 768};
    let last;
    await waitFor('the customer window full screen on the second monitor', async () => {
      last = {...(await geometry(desktop, customer)), ...(await desktop.windowState(customer))};
      return last.fullscreen && !last.decorated && last.x === second.x && last.y === second.y &&
        last.width === second.width && last.height === second.height;
    }).catch((error) => {
      throw new Error(`${error.message}: ${JSON.stringify(last)}`);
    });
    assert.equal(await desktop.xdotool(['getactivewindow']), till);

    // Asked again: still one window, which answers where it is.
    assert.deepEqual(await driver.invoke('customer_display', {on: true, url: display}), ['ok', {screen: 'second'}]);
    assert.equal((await desktop.windows('Customer display', {visible: false})).length, 1);
    assert.equal(await desktop.xdotool(['getactivewindow']), till);

    assert.deepEqual(await driver.invoke('customer_display', {on: false}), ['ok', {screen: 'closed'}]);
    await waitFor('the customer window gone', async () =>
      (await desktop.windows('Customer display', {visible: false})).length === 0);
  } finally {
    await desktop.close();
  }
});
