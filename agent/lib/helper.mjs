// The agent's side of the biometric helper protocol: starts a helper process
// when first needed, waits for its ready line, numbers requests upwards,
// routes replies and progress events by id, and stops it by closing its input.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { ok, fail } from './result.mjs';

const NAMES = { fingerprint: 'fingerprint reader', face: 'face camera' };
const SIGN_IN = { fingerprint: 'Fingerprint', face: 'Face' };

/** One JSON line with the members in ascending order of their names, as the helpers write theirs. */
function requestLine(fields) {
  const sorted = {};
  for (const key of Object.keys(fields).sort()) sorted[key] = fields[key];
  return JSON.stringify(sorted) + '\n';
}

export class HelperBridge {
  /**
   * @param {object} options
   * @param {'fingerprint'|'face'} options.kind
   * @param {{helper: string, args: string[]}|null} options.entry from the runtime file; null: switched off
   * @param {string|null} [options.problem] why a present entry cannot be used
   * @param {NodeJS.ProcessEnv} [options.env] the helper's environment (without the shell key)
   * @param {(line: string) => void} [options.log]
   */
  constructor({ kind, entry, problem = null, env = process.env, log = () => {}, readyTimeoutMs = 15000, stopGraceMs = 2000 }) {
    this.kind = kind;
    this.name = NAMES[kind];
    this.entry = entry;
    this.env = env;
    this.log = log;
    this.readyTimeoutMs = readyTimeoutMs;
    this.stopGraceMs = stopGraceMs;
    this.child = null;
    this.starting = null;
    this.pending = new Map();
    this.nextId = 1;
    this.capturing = null;
    this.reader = null;
    this.stopped = false;
    if (problem) {
      this.state = 'failed';
      this.message = `The ${this.name} can't be used: ${problem}.`;
    } else if (!entry) {
      this.state = 'off';
      this.message = `${SIGN_IN[kind]} sign-in is switched off on this till.`;
    } else {
      this.state = 'stopped';
      this.message = null;
    }
    this.usable = this.state === 'stopped';
  }

  /** What the pages show about this reader. */
  describe() {
    return { kind: this.kind, state: this.state, message: this.message, reader: this.reader, capturing: this.capturing !== null };
  }

  /** Starts the helper unless it runs; resolves once it is ready and its reader status is known. */
  start() {
    if (!this.usable) return Promise.resolve(fail(503, this.message));
    if (this.stopped) return Promise.resolve(fail(503, 'The till service is stopping.'));
    if (this.state === 'ready') return Promise.resolve(ok(undefined));
    if (!this.starting) {
      this.starting = this.#launch().then(async (started) => {
        if (started.ok) {
          const status = await this.request('status');
          if (status.ok) this.reader = status.value;
        }
        this.starting = null;
        return started;
      });
    }
    return this.starting;
  }

  /**
   * Sends one request and resolves with its reply: ok(result), or a failure
   * with the helper's error word as `code` and its text as `error`.
   */
  async request(op, fields = {}, onProgress = null, onSent = null) {
    if (this.state !== 'ready') {
      const started = await this.start();
      if (!started.ok) return { ...started, code: 'unavailable' };
    }
    if (!this.child) return { ...fail(503, this.message ?? `The ${this.name} is not running.`), code: 'unavailable' };
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, { resolve, onProgress });
      this.child.stdin.write(requestLine({ ...fields, id, op }));
      onSent?.();
    });
  }

  /**
   * Enrol or identify; a new capture cancels one still running rather than
   * waiting behind it. `onSent` runs once the helper has the request.
   */
  async capture(op, fields, onProgress = null, onSent = null) {
    if (this.capturing !== null) await this.cancel();
    const started = await this.start();
    if (!started.ok) return { ...started, code: 'unavailable' };
    const token = {};
    this.capturing = token;
    const reply = await this.request(op, fields, onProgress, onSent);
    if (this.capturing === token) this.capturing = null;
    return reply;
  }

  /** Cancels every request sent so far (the helper's cancel floor). */
  cancel() {
    if (this.state !== 'ready') return Promise.resolve(ok({}));
    return this.request('cancel');
  }

  /** Ends the helper for good: closes its input, kills it after the grace time. */
  stop() {
    this.stopped = true;
    const child = this.child;
    if (!child) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        child.kill('SIGKILL');
        resolve();
      }, this.stopGraceMs);
      child.once('close', () => {
        clearTimeout(timer);
        resolve();
      });
      child.stdin.end();
    });
  }

  #launch() {
    this.state = 'starting';
    this.message = null;
    this.reader = null;
    return new Promise((resolve) => {
      let settled = false;
      let timer = null;
      const settle = (result) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        resolve(result);
      };
      const failed = (message) => {
        this.state = 'failed';
        this.message = message;
        this.log(`${this.kind} helper: ${message}`);
        settle(fail(503, message));
      };
      let child;
      try {
        child = spawn(this.entry.helper, this.entry.args, { stdio: ['pipe', 'pipe', 'pipe'], env: this.env });
      } catch (error) {
        failed(`The ${this.name} couldn't start (${error.message}).`);
        return;
      }
      this.child = child;
      child.stdin.on('error', () => {}); // the helper may be gone; its close is handled below
      child.on('error', (error) => {
        if (this.child === child) this.child = null;
        failed(`The ${this.name} couldn't start (${error.message}).`);
      });
      createInterface({ input: child.stderr, crlfDelay: Infinity }).on('line', (line) => this.log(`${this.kind} helper: ${line}`));
      createInterface({ input: child.stdout, crlfDelay: Infinity }).on('line', (line) => {
        const message = this.#parse(line);
        if (message?.ready === true && this.state === 'starting' && this.child === child) {
          this.state = 'ready';
          settle(ok(undefined));
        } else if (message) {
          this.#route(message);
        }
      });
      child.on('close', (code, signal) => {
        if (this.child !== child) return;
        this.child = null;
        const how = signal ? `signal ${signal}` : `exit status ${code}`;
        if (this.state === 'starting') {
          failed(`The ${this.name} stopped before it was ready (${how}).`);
        } else if (this.state === 'ready') {
          this.state = this.stopped ? 'stopped' : 'failed';
          this.message = this.stopped ? null : `The ${this.name} stopped unexpectedly (${how}); it starts again when next used.`;
          if (!this.stopped) this.log(`${this.kind} helper ended (${how})`);
        }
        this.reader = null;
        this.capturing = null;
        const gone = fail(503, this.message ?? 'The till service is stopping.');
        for (const { resolve: answer } of this.pending.values()) answer({ ...gone, code: 'unavailable' });
        this.pending.clear();
      });
      timer = setTimeout(() => {
        failed(`The ${this.name} did not get ready in time.`);
        if (this.child === child) this.child = null;
        child.kill('SIGKILL');
      }, this.readyTimeoutMs);
    });
  }

  #parse(line) {
    try {
      const value = JSON.parse(line);
      if (value && typeof value === 'object' && !Array.isArray(value)) return value;
    } catch {
      // Reported below like any other stray line.
    }
    this.log(`${this.kind} helper wrote a line that is not a JSON object; ignored`);
    return null;
  }

  #route(message) {
    const call = this.pending.get(message.id);
    if (!call) return;
    if (message.progress !== undefined && message.ok === undefined) {
      call.onProgress?.(message.progress);
      return;
    }
    this.pending.delete(message.id);
    if (message.ok === true) call.resolve(ok(message.result ?? null));
    else call.resolve({ ...fail(409, typeof message.error === 'string' ? message.error : 'The reader failed.'), code: String(message.code ?? 'failed') });
  }
}
