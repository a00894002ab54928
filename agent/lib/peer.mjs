// Which account holds the other end of a connection to the till service. Both
// ends of a loopback connection are sockets of this machine, so the kernel
// lists the peer's socket in /proc/net/tcp with the uid of the account that
// made it.
import { closeSync, openSync, readSync } from 'node:fs';
import { endianness } from 'node:os';
import { ok, fail } from './result.mjs';

export const TCP_TABLE = '/proc/net/tcp';

/** Reading stops after this many bytes of the table: a peer further on counts as not found. */
export const TABLE_LIMIT = 8 * 1024 * 1024;

const CHUNK = 64 * 1024;
/** No line of the table is nearly this long; a longer one ends the reading. */
const LINE_LIMIT = 4096;

/**
 * An IPv4 address and port as the table writes them: the address as a 32-bit
 * number in the machine's byte order, the port in hex, e.g. "0100007F:1BBD"
 * for 127.0.0.1:7101 on a little-endian machine. Null when either is not usable.
 */
export function tcpHex(address, port, order = endianness()) {
  if (typeof address !== 'string' || !/^\d{1,3}(\.\d{1,3}){3}$/.test(address)) return null;
  const bytes = address.split('.').map(Number);
  if (bytes.some((byte) => byte > 255)) return null;
  if (!Number.isInteger(port) || port < 1 || port > 65535) return null;
  if (order === 'LE') bytes.reverse();
  const hex = (value, width) => value.toString(16).toUpperCase().padStart(width, '0');
  return `${bytes.map((byte) => hex(byte, 2)).join('')}:${hex(port, 4)}`;
}

/**
 * The table addresses of the peer's socket for `connection` (which has the
 * fields of a net.Socket): its local end is our remote end and its remote end
 * is our local end. Null when the connection is not plain IPv4.
 */
export function peerEnds(connection, order = endianness()) {
  const local = tcpHex(connection.remoteAddress, connection.remotePort, order);
  const remote = tcpHex(connection.localAddress, connection.localPort, order);
  return local && remote ? { local, remote } : null;
}

/**
 * The uid on one line of the table when that line is the peer's socket and a
 * process still holds it; otherwise null. Sockets that no process holds (in
 * TIME_WAIT, or closed and left to the kernel) show inode 0 and uid 0, which
 * says nothing about who made them.
 *
 * A line: "  sl: local rem st tx:rx tr:when retrnsmt uid timeout inode ...".
 */
export function uidOnLine(line, ends) {
  const fields = line.trim().split(/\s+/);
  if (fields.length < 10 || !/^\d+:$/.test(fields[0])) return null;
  if (fields[1].toUpperCase() !== ends.local || fields[2].toUpperCase() !== ends.remote) return null;
  const [uid, inode] = [fields[7], fields[9]];
  if (!/^\d+$/.test(uid) || !/^\d+$/.test(inode) || /^0+$/.test(inode)) return null;
  return Number(uid);
}

/** The peer's uid in a whole table text, or null when it is not there. */
export function uidInTable(text, ends) {
  for (const line of text.split('\n')) {
    const uid = uidOnLine(line, ends);
    if (uid !== null) return uid;
  }
  return null;
}

/**
 * Looks up the account of the peer of `connection` in the table, reading it a
 * chunk at a time and stopping at the peer's line or after `limit` bytes.
 * Gives ok(uid), or a failure whose error says why it is not known. The
 * table is read at once, in this thread: a few kilobytes of kernel memory
 * take a fraction of a millisecond, where a round through the thread pool
 * for each chunk would hold every new connection up for several.
 */
export function peerUid(connection, { file = TCP_TABLE, limit = TABLE_LIMIT, chunk = CHUNK, order = endianness() } = {}) {
  const ends = peerEnds(connection, order);
  if (!ends) return fail(403, 'it is not an IPv4 connection');
  let fd;
  try {
    fd = openSync(file, 'r');
  } catch (error) {
    return fail(403, `${file} cannot be read (${error.code ?? error.message})`);
  }
  try {
    const buffer = Buffer.alloc(chunk);
    let rest = '';
    let total = 0;
    while (total < limit) {
      const bytesRead = readSync(fd, buffer, 0, Math.min(chunk, limit - total), null);
      if (bytesRead === 0) break;
      total += bytesRead;
      const lines = (rest + buffer.toString('latin1', 0, bytesRead)).split('\n');
      rest = lines.pop();
      for (const line of lines) {
        const uid = uidOnLine(line, ends);
        if (uid !== null) return ok(uid);
      }
      if (rest.length > LINE_LIMIT) return fail(403, `${file} has a line too long to be the table`);
    }
    if (total >= limit) return fail(403, `its socket is not in the first ${limit} bytes of ${file}`);
    const uid = uidOnLine(rest, ends);
    return uid !== null ? ok(uid) : fail(403, `its socket is not in ${file}`);
  } catch (error) {
    return fail(403, `${file} cannot be read (${error.code ?? error.message})`);
  } finally {
    try {
      closeSync(fd);
    } catch {
      // nothing to do
    }
  }
}
