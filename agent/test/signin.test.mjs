// The biometric bridge against the fake helper: start-up and its failures,
// enrolment with progress, identification, cancelling, a helper that dies,
// and the staff templates kept on disk.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { HelperBridge } from '../lib/helper.mjs';
import { JsonFile } from '../lib/json_file.mjs';
import { SignIn } from '../lib/signin.mjs';

const FAKE = fileURLToPath(new URL('./fake-helper', import.meta.url));
const entry = (reader = 'mock') => ({ helper: process.execPath, args: [FAKE, '--fingerprint-helper', reader, 'till-1'] });
const temp = mkdtempSync(path.join(tmpdir(), 'larko-signin-'));
after(() => rmSync(temp, { recursive: true, force: true }));

const bridges = [];
function bridge(options) {
  const made = new HelperBridge({ kind: 'fingerprint', readyTimeoutMs: 5000, ...options });
  bridges.push(made);
  return made;
}
after(() => Promise.all(bridges.map((b) => b.stop())));

const waitFor = async (check, what, ms = 3000) => {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
};

describe('starting a helper', () => {
  const cases = [
    {
      name: 'no entry: switched off',
      options: { entry: null },
      state: 'off',
      message: /^Fingerprint sign-in is switched off on this till\.$/,
    },
    {
      name: 'an entry that is not usable',
      options: { entry: null, problem: 'its entry in the runtime file is not usable' },
      state: 'failed',
      message: /^The fingerprint reader can't be used: its entry in the runtime file is not usable\.$/,
    },
    {
      name: 'a helper program that does not exist',
      options: { entry: { helper: path.join(temp, 'no-such-helper'), args: [] } },
      state: 'failed',
      message: /^The fingerprint reader couldn't start \(.*ENOENT.*\)\.$/,
    },
    {
      name: 'a helper that ends before its ready line',
      options: { entry: entry(), env: { ...process.env, FAKE_HELPER_EXIT: '3' } },
      state: 'failed',
      message: /^The fingerprint reader stopped before it was ready \(exit status 3\)\.$/,
    },
  ];
  for (const { name, options, state, message } of cases) {
    test(name, async () => {
      const b = bridge(options);
      const started = await b.start();
      assert.equal(started.ok, false);
      assert.match(started.error, message);
      assert.equal(b.describe().state, state);
      const reply = await b.capture('enroll', {});
      assert.equal(reply.ok, false);
      assert.match(reply.error, message);
    });
  }

  test('a ready helper reports its reader status', async () => {
    const b = bridge({ entry: entry() });
    assert.equal((await b.start()).ok, true);
    const { state, reader } = b.describe();
    assert.equal(state, 'ready');
    assert.equal(reader.format, 'mock');
    assert.equal(reader.stages, 4);
  });
});

describe('captures', () => {
  test('enrolment forwards progress, including a refused capture, and gives the template', async () => {
    const b = bridge({ entry: entry() });
    const progress = [];
    const enrolment = b.capture('enroll', {}, (p) => progress.push(p));
    await waitFor(() => b.capturing !== null && b.describe().state === 'ready', 'the capture to start');
    for (const finger of ['a', 'a', 'b', 'a', 'a']) assert.equal((await b.request('touch', { finger })).ok, true);
    const reply = await enrolment;
    assert.deepEqual(reply, { ok: true, value: { template: Buffer.from('mock1:a').toString('base64url') } });
    assert.deepEqual(progress, [
      { of: 4, stage: 1 },
      { of: 4, stage: 2 },
      { retry: "That's another finger: use the same one" },
      { of: 4, stage: 3 },
      { of: 4, stage: 4 },
    ]);
    assert.equal(b.capturing, null);
  });

  test('cancel answers the running capture "cancelled"', async () => {
    const b = bridge({ entry: entry() });
    const enrolment = b.capture('enroll', {});
    await waitFor(() => b.capturing !== null, 'the capture to start');
    assert.equal((await b.cancel()).ok, true);
    const reply = await enrolment;
    assert.equal(reply.ok, false);
    assert.equal(reply.code, 'cancelled');
    assert.equal(reply.error, 'Cancelled');
  });

  test('a new capture takes over from one still waiting', async () => {
    const b = bridge({ entry: entry() });
    const enrolment = b.capture('enroll', {});
    await waitFor(() => b.capturing !== null, 'the enrolment to start');
    const identification = b.capture('identify', { gallery: [{ id: 'emp-1', template: Buffer.from('mock1:x').toString('base64url') }] });
    assert.equal((await enrolment).code, 'cancelled');
    await b.request('touch', { finger: 'x' });
    assert.deepEqual(await identification, { ok: true, value: { id: 'emp-1' } });
  });

  test('a helper that dies answers its waiting requests and starts again when next used', async () => {
    const b = bridge({ entry: entry() });
    const enrolment = b.capture('enroll', {});
    await waitFor(() => b.capturing !== null, 'the capture to start');
    const first = b.child;
    first.kill('SIGKILL');
    const reply = await enrolment;
    assert.equal(reply.ok, false);
    assert.match(reply.error, /^The fingerprint reader stopped unexpectedly \(signal SIGKILL\); it starts again when next used\.$/);
    const status = await b.request('status');
    assert.equal(status.ok, true);
    assert.notEqual(b.child, first);
  });

  test('stop closes the helper input and the helper ends', async () => {
    const b = bridge({ entry: entry() });
    await b.start();
    const child = b.child;
    await b.stop();
    assert.ok(child.exitCode === 0, `exit code ${child.exitCode}, signal ${child.signalCode}`);
    assert.equal((await b.start()).ok, false);
  });
});

describe('staff sign-in', () => {
  const file = path.join(temp, 'staff.json');
  const made = [];
  const signIn = (reader = 'mock') => {
    const s = new SignIn({
      bridges: { fingerprint: bridge({ entry: entry(reader) }), face: bridge({ kind: 'face', entry: null }) },
      file: new JsonFile(file, { mode: 0o600 }),
    });
    s.load();
    made.push(s);
    return s;
  };

  /** Runs a capture while touching the mock reader with `fingers`. */
  async function withTouches(s, run, fingers) {
    const pending = run();
    await waitFor(() => s.bridges.fingerprint.capturing !== null, 'the capture to start');
    for (const finger of fingers) await s.touch('fingerprint', finger);
    return pending;
  }

  test('enrolled staff are identified, kept on disk for this user only and read back', async () => {
    const s = signIn();
    const enrolled = await withTouches(s, () => s.enroll('fingerprint', '  Ann  Lee '), ['a', 'a', 'a', 'a']);
    assert.deepEqual(enrolled, { ok: true, value: { staff: 'Ann Lee', kind: 'fingerprint', templates: 1 } });
    await s.file.settled();
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.deepEqual(JSON.parse(readFileSync(file, 'utf8')).staff['Ann Lee'].fingerprint, [Buffer.from('mock1:a').toString('base64url')]);

    const again = signIn();
    const found = await withTouches(again, () => again.identify('fingerprint'), ['a']);
    assert.deepEqual(found, { ok: true, value: { staff: 'Ann Lee' } });
    assert.equal(again.overview().signedIn.staff, 'Ann Lee');

    const stranger = await withTouches(again, () => again.identify('fingerprint'), ['z']);
    assert.deepEqual(stranger, { ok: true, value: { staff: null } });
    assert.equal(again.overview().signedIn.staff, 'Ann Lee', 'an unknown finger does not sign anyone out');
  });

  test('the same finger cannot be enrolled for two people', async () => {
    const s = signIn();
    const reply = await withTouches(s, () => s.enroll('fingerprint', 'Bob'), ['a', 'a', 'a', 'a']);
    assert.equal(reply.ok, false);
    assert.equal(reply.error, 'This finger is already enrolled for Ann Lee.');
    assert.equal(s.overview().staff.some((p) => p.name === 'Bob'), false);
  });

  test('requests the readers cannot take are refused with a plain sentence', async () => {
    const s = signIn('auto');
    const cases = [
      [() => s.enroll('fingerprint', ''), 400, 'Type the staff member’s name (up to 40 characters).'],
      [() => s.enroll('palm', 'Ann'), 400, 'Choose the fingerprint reader or the face camera.'],
      [() => s.enroll('face', 'Ann'), 503, 'Face sign-in is switched off on this till.'],
      [() => s.identify('face'), 409, 'Nobody is enrolled for this sign-in yet.'],
      [() => s.enroll('fingerprint', 'Ann'), 409, 'This till app was built without fingerprint support'],
      [() => s.touch('fingerprint', 'a'), 409, 'only the mock reader takes touches'],
    ];
    for (const [run, status, error] of cases) {
      const reply = await run();
      assert.equal(reply.ok, false);
      assert.deepEqual([reply.status, reply.error], [status, error]);
    }
  });

  after(() => Promise.all(made.map((s) => s.stop())));
});
