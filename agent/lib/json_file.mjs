// One JSON document kept in a file under the data directory, replaced
// atomically (write aside, then rename) so a crash never leaves half a file.
import { mkdirSync, readFileSync } from 'node:fs';
import { rename, unlink, writeFile } from 'node:fs/promises';
import path from 'node:path';

export class JsonFile {
  /**
   * @param {string|null} file the path, or null to keep nothing on disk
   * @param {{mode?: number, log?: (line: string) => void}} options
   */
  constructor(file, { mode = 0o666, log = () => {} } = {}) {
    this.file = file;
    this.mode = mode;
    this.log = log;
    this.chain = Promise.resolve();
    this.latest = undefined;
  }

  /** The stored value, or null when there is none or it cannot be read. */
  read() {
    if (!this.file) return null;
    try {
      return JSON.parse(readFileSync(this.file, 'utf8'));
    } catch (error) {
      if (error.code !== 'ENOENT') this.log(`cannot read ${this.file}: ${error.message}; starting empty`);
      return null;
    }
  }

  /** Queues a write of `value`; writes run one at a time and only the newest is kept. */
  save(value) {
    if (!this.file) return this.chain;
    this.latest = JSON.stringify(value, null, 2) + '\n';
    this.chain = this.chain.then(() => this.#flush());
    return this.chain;
  }

  /** Resolves when every queued write has finished. */
  settled() {
    return this.chain;
  }

  async #flush() {
    const text = this.latest;
    if (text === undefined) return;
    this.latest = undefined;
    const temp = `${this.file}.${process.pid}.tmp`;
    try {
      mkdirSync(path.dirname(this.file), { recursive: true });
      await writeFile(temp, text, { mode: this.mode });
      await rename(temp, this.file);
    } catch (error) {
      this.log(`cannot write ${this.file}: ${error.message}`);
      await unlink(temp).catch(() => {});
    }
  }
}
