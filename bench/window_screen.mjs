// Reads pixels straight from an X server over its local socket, so that the
// benchmarks can watch a virtual display many times a second without
// starting a screenshot program for every look.
//
// Only what the benchmarks need: the connection handshake without
// authorisation (a private Xvfb), and GetImage in ZPixmap form on the root
// window of a 24-bit screen with 32 bits a pixel, least significant byte
// first (blue, green, red, pad).
import {createConnection} from 'node:net';

const GET_IMAGE = 73;
const Z_PIXMAP = 2;

export class XScreen {
  /// Connects to display ":N" through /tmp/.X11-unix/XN.
  static async open(display) {
    const number = /^:(\d+)/.exec(display)?.[1];
    if (number === undefined) throw new Error(`not a local display: ${display}`);
    const screen = new XScreen();
    await screen.#connect(`/tmp/.X11-unix/X${number}`);
    return screen;
  }

  #socket;
  #buffer = Buffer.alloc(0);
  #waiting = [];
  #onSetup;
  #failed;

  #connect(path) {
    return new Promise((resolve, reject) => {
      this.#socket = createConnection(path);
      this.#socket.on('error', (error) => this.#fail(error));
      this.#socket.on('close', () => this.#fail(new Error('X connection closed')));
      this.#socket.on('data', (chunk) => this.#read(chunk));
      this.#onSetup = {resolve, reject};
      // 'l': little-endian; protocol 11.0; no authorisation.
      const hello = Buffer.alloc(12);
      hello.write('l', 0, 'latin1');
      hello.writeUInt16LE(11, 2);
      hello.writeUInt16LE(0, 4);
      this.#socket.write(hello);
    });
  }

  #fail(error) {
    if (this.#failed) return;
    this.#failed = error;
    this.#onSetup?.reject(error);
    this.#onSetup = undefined;
    for (const waiter of this.#waiting.splice(0)) waiter.reject(error);
  }

  #read(chunk) {
    this.#buffer = this.#buffer.length ? Buffer.concat([this.#buffer, chunk]) : chunk;
    if (this.#onSetup) {
      if (this.#buffer.length < 8) return;
      const total = 8 + 4 * this.#buffer.readUInt16LE(6);
      if (this.#buffer.length < total) return;
      const setup = this.#buffer.subarray(0, total);
      this.#buffer = this.#buffer.subarray(total);
      const done = this.#onSetup;
      this.#onSetup = undefined;
      if (setup[0] !== 1) {
        done.reject(new Error(`X server refused the connection: ${setup.subarray(8, 8 + setup[1]).toString('latin1')}`));
        return;
      }
      try {
        this.#parseSetup(setup);
        done.resolve();
      } catch (error) {
        done.reject(error);
      }
    }
    // Replies and errors, in request order; events are skipped.
    while (this.#buffer.length >= 32) {
      const kind = this.#buffer[0];
      const total = kind === 1 ? 32 + 4 * this.#buffer.readUInt32LE(4) : 32;
      if (this.#buffer.length < total) return;
      const message = this.#buffer.subarray(0, total);
      this.#buffer = this.#buffer.subarray(total);
      if (kind === 1) this.#waiting.shift()?.resolve(message.subarray(32));
      else if (kind === 0) this.#waiting.shift()?.reject(new Error(`X error ${message[1]} on request ${message[10]}`));
    }
  }

  #parseSetup(setup) {
    const vendorLength = setup.readUInt16LE(24);
    const screens = setup[28];
    const formats = setup[29];
    if (screens < 1) throw new Error('X server has no screen');
    let offset = 40 + vendorLength + ((4 - (vendorLength % 4)) % 4);
    let bitsPerPixel;
    for (let i = 0; i < formats; i += 1, offset += 8) if (setup[offset] === 24) bitsPerPixel = setup[offset + 1];
    if (setup[30] !== 0 || bitsPerPixel !== 32) throw new Error('only 24-bit screens stored as 32-bit LSB pixels are read');
    this.root = setup.readUInt32LE(offset);
    this.width = setup.readUInt16LE(offset + 20);
    this.height = setup.readUInt16LE(offset + 22);
    const rootDepth = setup[offset + 38];
    if (rootDepth !== 24) throw new Error(`root depth ${rootDepth}, expected 24`);
  }

  /// The pixels of a rectangle of the root window: 4 bytes each, B G R pad.
  image(x, y, width, height) {
    if (this.#failed) return Promise.reject(this.#failed);
    const request = Buffer.alloc(20);
    request[0] = GET_IMAGE;
    request[1] = Z_PIXMAP;
    request.writeUInt16LE(5, 2);
    request.writeUInt32LE(this.root, 4);
    request.writeInt16LE(x, 8);
    request.writeInt16LE(y, 10);
    request.writeUInt16LE(width, 12);
    request.writeUInt16LE(height, 14);
    request.writeUInt32LE(0xffffffff, 16);
    return new Promise((resolve, reject) => {
      this.#waiting.push({resolve, reject});
      this.#socket.write(request);
    });
  }

  close() {
    this.#failed ??= new Error('X connection closed');
    this.#socket?.destroy();
  }
}

/// "#rrggbb" as the 24-bit value that a pixel's first three bytes spell.
export function rgb(hex) {
  const value = parseInt(hex.replace(/^#/, ''), 16);
  if (!/^#?[0-9a-f]{6}$/i.test(hex)) throw new Error(`not a colour: ${hex}`);
  return value;
}

/// Whole-width rows every `step` pixels, leaving out a band of `band`
/// pixels either side of the middle, where pages put their text: what is
/// left is the page's plain background once the page has painted.
export function backgroundRows(screen, {step = 40, band = 160} = {}) {
  const rows = [];
  const middle = screen.height / 2;
  for (let y = step / 2; y < screen.height; y += step) if (Math.abs(y - middle) > band) rows.push(Math.round(y));
  return rows;
}

/// One look at the rows: how many pixels have the colour, out of how many.
export async function sampleRows(screen, rows, colour) {
  const images = await Promise.all(rows.map((y) => screen.image(0, y, screen.width, 1)));
  let matching = 0;
  let total = 0;
  const pixels = [];
  for (const image of images) {
    for (let i = 0; i + 3 < image.length; i += 4) {
      const value = (image[i + 2] << 16) | (image[i + 1] << 8) | image[i];
      if (value === colour) matching += 1;
      total += 1;
    }
    pixels.push(image);
  }
  return {matching, total, pixels: Buffer.concat(pixels)};
}
