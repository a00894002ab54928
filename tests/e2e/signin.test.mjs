// Staff sign-in with a real fingerprint reader backend: the till screen's
// sign-in panel enrols and identifies through the fingerprint helper and
// libfprint's virtual device, whose fingers the test presents with the
// device's own commands.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {createConnection} from 'node:net';
import {join} from 'node:path';
import {Desktop, freePort, tillConfig, waitFor} from './harness.mjs';

/// Sends one command to the virtual device listening at `socket`: one
/// connection per command, no line feed. Resolves once the device has read
/// it and closed the connection, which it does while the helper runs a
/// capture, so that the next command cannot push this one out.
function deviceCommand(socket, command, ms = 15000) {
  return new Promise((resolve, reject) => {
    const connection = createConnection({path: socket});
    const timer = setTimeout(() => {
      connection.destroy();
      reject(new Error(`the virtual device did not take "${command}" in ${ms} ms`));
    }, ms);
    connection.on('connect', () => connection.write(command));
    connection.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    connection.on('close', () => {
      clearTimeout(timer);
      resolve();
    });
    connection.resume();
  });
}

/// What the fingerprint box of the sign-in panel shows.
function fingerprintBox(driver) {
  return driver.execute(`const box = document.querySelector('#readers .reader');
    return box && {status: box.querySelector('p').textContent,
      progress: box.querySelector('.progress').textContent};`);
}

/// Clicks the fingerprint box's button labelled `label`.
function press(driver, label) {
  return driver.execute(`const box = document.querySelector('#readers .reader');
    const button = [...box.querySelectorAll('button')].find((b) => b.textContent === arguments[0]);
    button.click(); return true;`, [label]);
}

test('staff enrol two fingers and sign in with each through the till screen', async () => {
  const desktop = await Desktop.create();
  try {
    const port = await freePort();
    const socket = join(desktop.dir, 'fp.sock');
    await desktop.writeConfig(tillConfig(port, {fingerprint_reader: 'virtual_device'}));
    const driver = await desktop.startDriver({FP_VIRTUAL_DEVICE: socket});
    await driver.newSession();
    const till = `http://127.0.0.1:${port}/?agent=${port}`;
    await waitFor('the till screen', async () => (await driver.url()) === till, 30000, 200);
    await waitFor('the till screen loaded', async () =>
      (await driver.execute('return document.readyState')) === 'complete', 15000);

    // Opening the panel starts the helper, whose first status names the reader.
    await driver.execute(`document.getElementById('open-signin').click(); return true;`);
    await waitFor('the reader', async () =>
      (await fingerprintBox(driver))?.status === 'Virtual device for debugging is ready.', 30000);

    for (const [name, finger] of [['Ada', 'ada-right-index'], ['Grace', 'grace-left-thumb']]) {
      await driver.execute(`document.getElementById('enrol-name').value = arguments[0]; return true;`, [name]);
      await press(driver, 'Enrol');
      for (let k = 1; k <= 5; k++) {
        await deviceCommand(socket, `SCAN ${finger}`);
        const taken = k < 5 ? `Capture ${k} of 5 taken.` : `${name} is enrolled.`;
        await waitFor(`${name}: ${taken}`, async () => (await fingerprintBox(driver)).progress === taken);
      }
    }
    const staff = await driver.execute(`return [...document.querySelectorAll('#staff-list li')]
      .map((li) => li.firstChild.textContent + ': ' + li.children[1].textContent);`);
    assert.deepEqual(staff, ['Ada: 1 fingerprint, 0 faces', 'Grace: 1 fingerprint, 0 faces']);

    for (const [name, finger] of [['Grace', 'grace-left-thumb'], ['Ada', 'ada-right-index']]) {
      await press(driver, 'Sign in');
      await deviceCommand(socket, `SCAN ${finger}`);
      await waitFor(`${name} signed in`, async () =>
        (await fingerprintBox(driver)).progress === `Signed in as ${name}.`);
      await waitFor(`${name} shown`, async () =>
        (await driver.execute(`return document.getElementById('signed-in').textContent`)) === `${name} is signed in.`);
    }
    // A finger nobody enrolled signs nobody in.
    await press(driver, 'Sign in');
    await deviceCommand(socket, 'SCAN a-stranger');
    await waitFor('not recognised', async () =>
      (await fingerprintBox(driver)).progress === 'Not recognised. Try again, or ask a manager to enrol you.');
    assert.equal(await driver.execute(`return document.getElementById('signed-in').textContent`), 'Ada is signed in.');
  } finally {
    await desktop.close();
  }
});
