// Staff sign-in with the biometric helpers: enrolment keeps each staff
// member's templates under the data directory, identification matches a
// capture against them and signs that person in.
import { ok, fail } from './result.mjs';

const KINDS = ['fingerprint', 'face'];
const MAX_TEMPLATES = 10;
const TEMPLATE = /^[A-Za-z0-9_-]+$/;

export const SIGNIN_TEXTS = Object.freeze({
  badKind: 'Choose the fingerprint reader or the face camera.',
  badName: 'Type the staff member’s name (up to 40 characters).',
  noTemplate: 'The reader gave no usable template.',
  notEnrolled: 'Nobody is enrolled for this sign-in yet.',
  unknownStaff: 'There is no such staff member on this till.',
});

/** A staff name as typed, or null when it is not usable. */
export function staffName(value) {
  if (typeof value !== 'string') return null;
  const name = value.trim().replace(/\s+/g, ' ');
  // Control characters would make names that cannot be told apart on screen.
  return name.length >= 1 && name.length <= 40 && !/\p{Cc}/u.test(name) ? name : null;
}

export class SignIn {
  /**
   * @param {object} options
   * @param {{fingerprint: import('./helper.mjs').HelperBridge, face: import('./helper.mjs').HelperBridge}} options.bridges
   * @param {import('./json_file.mjs').JsonFile} options.file the enrolled templates
   * @param {(event: object) => void} [options.onEvent] progress and changes, for the pages
   * @param {() => void} [options.markActivity] sign-in counts as using the till
   */
  constructor({ bridges, file, onEvent = () => {}, markActivity = () => {} }) {
    this.bridges = bridges;
    this.file = file;
    this.onEvent = onEvent;
    this.markActivity = markActivity;
    this.staff = new Map();
    this.signedIn = null;
  }

  load() {
    const stored = this.file.read();
    if (!stored || typeof stored.staff !== 'object' || stored.staff === null) return;
    for (const [name, kinds] of Object.entries(stored.staff)) {
      if (staffName(name) !== name || !kinds || typeof kinds !== 'object') continue;
      const entry = {};
      for (const kind of KINDS) {
        entry[kind] = Array.isArray(kinds[kind]) ? kinds[kind].filter((t) => typeof t === 'string' && TEMPLATE.test(t)) : [];
      }
      this.staff.set(name, entry);
    }
  }

  /** Both readers, the staff list and who is signed in. */
  overview() {
    return {
      readers: Object.fromEntries(KINDS.map((kind) => [kind, this.bridges[kind].describe()])),
      staff: [...this.staff.entries()]
        .map(([name, entry]) => ({ name, fingerprint: entry.fingerprint.length, face: entry.face.length }))
        .sort((a, b) => a.name.localeCompare(b.name)),
      signedIn: this.signedIn,
    };
  }

  /** Starts the reader's helper when needed and answers its description. */
  async status(kind) {
    const bridge = this.#bridge(kind);
    if (!bridge) return fail(400, SIGNIN_TEXTS.badKind);
    const started = await bridge.start();
    this.onEvent({ type: 'readers' });
    return started.ok ? ok(bridge.describe()) : started;
  }

  async enroll(kind, rawName) {
    const bridge = this.#bridge(kind);
    if (!bridge) return fail(400, SIGNIN_TEXTS.badKind);
    const name = staffName(rawName);
    if (!name) return fail(400, SIGNIN_TEXTS.badName);
    this.markActivity();
    const event = (more) => this.onEvent({ type: 'capture', kind, op: 'enroll', staff: name, ...more });
    const reply = await bridge.capture('enroll', {}, (progress) => event({ progress }), () => event({ state: 'started' }));
    event({ state: 'ended' });
    if (!reply.ok) return reply;
    const template = reply.value?.template;
    if (typeof template !== 'string' || !TEMPLATE.test(template)) return fail(502, SIGNIN_TEXTS.noTemplate);
    for (const [other, entry] of this.staff) {
      if (other !== name && entry[kind].includes(template)) {
        return fail(409, `This ${kind === 'face' ? 'face' : 'finger'} is already enrolled for ${other}.`);
      }
    }
    const entry = this.staff.get(name) ?? { fingerprint: [], face: [] };
    if (!entry[kind].includes(template)) entry[kind] = [...entry[kind], template].slice(-MAX_TEMPLATES);
    this.staff.set(name, entry);
    // Answered once the template is on disk, so an enrolment that was confirmed is kept.
    await this.#save();
    this.markActivity();
    return ok({ staff: name, kind, templates: entry[kind].length });
  }

  /** Identifies whoever is at the reader and signs them in; `staff` is null when nobody matched. */
  async identify(kind) {
    const bridge = this.#bridge(kind);
    if (!bridge) return fail(400, SIGNIN_TEXTS.badKind);
    const gallery = [];
    for (const [name, entry] of this.staff) for (const template of entry[kind]) gallery.push({ id: name, template });
    if (gallery.length === 0) return fail(409, SIGNIN_TEXTS.notEnrolled);
    this.markActivity();
    const reply = await bridge.capture('identify', { gallery }, null, () => this.onEvent({ type: 'capture', kind, op: 'identify', state: 'started' }));
    this.onEvent({ type: 'capture', kind, op: 'identify', state: 'ended' });
    if (!reply.ok) return reply;
    const id = reply.value?.id;
    const staff = typeof id === 'string' && this.staff.has(id) ? id : null;
    if (staff) {
      this.signedIn = { staff, kind, at: Date.now() };
      this.onEvent({ type: 'staff' });
    }
    this.markActivity();
    return ok({ staff });
  }

  /** A simulated touch; the mock reader takes it, any other reader refuses it. */
  async touch(kind, finger) {
    const bridge = this.#bridge(kind);
    if (!bridge) return fail(400, SIGNIN_TEXTS.badKind);
    this.markActivity();
    return bridge.request('touch', { finger: typeof finger === 'string' ? finger : '' });
  }

  async cancel(kind) {
    const bridge = this.#bridge(kind);
    if (!bridge) return fail(400, SIGNIN_TEXTS.badKind);
    return bridge.cancel();
  }

  /** Removes a staff member's templates for one reader (both when kind is null). */
  async forget(name, kind = null) {
    if (kind !== null && !this.#bridge(kind)) return fail(400, SIGNIN_TEXTS.badKind);
    const entry = this.staff.get(staffName(name));
    if (!entry) return fail(404, SIGNIN_TEXTS.unknownStaff);
    for (const k of kind ? [kind] : KINDS) {
      // Best effort: a reader that keeps its own copy is told to drop it.
      for (const template of entry[k]) if (this.bridges[k].state === 'ready') this.bridges[k].request('delete', { template });
      entry[k] = [];
    }
    if (entry.fingerprint.length === 0 && entry.face.length === 0) this.staff.delete(staffName(name));
    if (this.signedIn && !this.staff.has(this.signedIn.staff)) this.signedIn = null;
    this.#save();
    return ok(this.overview());
  }

  signOut() {
    this.signedIn = null;
    this.onEvent({ type: 'staff' });
    return ok({ signedIn: null });
  }

  stop() {
    return Promise.all(KINDS.map((kind) => this.bridges[kind].stop()));
  }

  #bridge(kind) {
    return KINDS.includes(kind) ? this.bridges[kind] : null;
  }

  #save() {
    const staff = {};
    for (const [name, entry] of this.staff) staff[name] = entry;
    const saved = this.file.save({ version: 1, staff });
    this.onEvent({ type: 'staff' });
    return saved;
  }
}
