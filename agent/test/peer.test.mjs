// Finding the account at the other end of a connection in /proc/net/tcp: the
// address form, the lines of a table that count, reading a table file in
// pieces, and a real loopback connection.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { peerEnds, peerUid, tcpHex, uidInTable } from '../lib/peer.mjs';

const temp = mkdtempSync(path.join(tmpdir(), 'larko-peer-'));
after(() => rmSync(temp, { recursive: true, force: true }));

const tail = '1 0000000000000000 20 4 30 10 -1';
// The till service on 127.0.0.1:7101 (0x1BBD), as a little-endian machine lists it.
const TABLE = [
  '  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode',
  `   0: 0100007F:1BBD 00000000:0000 0A 00000000:00000000 00:00000000 00000000  2000        0 61001 ${tail}`,
  // The service's own end of the connection from port 50000 (0xC350): not the peer.
  `   1: 0100007F:1BBD 0100007F:C350 01 00000000:00000000 00:00000000 00000000  2000        0 61002 ${tail}`,
  `   2: 0100007F:C350 0100007F:1BBD 01 00000000:00000000 00:00000000 00000000  1000        0 61003 ${tail}`,
  `   3: 0100007F:C351 0100007F:1BBD 01 00000000:00000000 00:00000000 00000000 65534        0 61004 ${tail}`,
  // Closed by its process: TIME_WAIT, with neither a uid nor an inode.
  '   4: 0100007F:C352 0100007F:1BBD 06 00000000:00000000 03:00000F9D 00000000     0        0 0 3 0000000000000000',
  `   5: 0200007F:C353 0100007F:1BBD 01 00000000:00000000 00:00000000 00000000  1001        0 61006 ${tail}`,
  '   6: 0100007F:C354 0100007F:1BBD 01 00000000:00000000',
  `   7: 0100007F:C355 0100007F:1BBD 01 00000000:00000000 00:00000000 00000000  root        0 61008 ${tail}`,
  `0100007F:C356 0100007F:1BBD 01 00000000:00000000 00:00000000 00000000  1000        0 61009 ${tail} extra`,
  `   9: 0100007F:1BBD 0100007F:C357 01 00000000:00000000 00:00000000 00000000  1002        0 61010 ${tail}`,
  '',
].join('\n');

/** The service's end of a connection, as a net.Socket shows it. */
const connection = (remotePort, { remoteAddress = '127.0.0.1', localPort = 7101 } = {}) => ({
  localAddress: '127.0.0.1',
  localPort,
  remoteAddress,
  remotePort,
});

describe('table addresses', () => {
  const cases = [
    ['127.0.0.1', 7101, 'LE', '0100007F:1BBD'],
    ['127.0.0.1', 7101, 'BE', '7F000001:1BBD'],
    ['10.1.2.254', 80, 'LE', 'FE02010A:0050'],
    ['127.0.0.1', 65535, 'LE', '0100007F:FFFF'],
    ['::1', 7101, 'LE', null],
    ['::ffff:127.0.0.1', 7101, 'LE', null],
    ['127.0.0.256', 7101, 'LE', null],
    ['127.0.0.1', 0, 'LE', null],
    [undefined, undefined, 'LE', null],
  ];
  for (const [address, port, order, expected] of cases) {
    test(`${address}:${port} (${order})`, () => assert.equal(tcpHex(address, port, order), expected));
  }

  test("the peer's ends are the connection's ends swapped", () => {
    assert.deepEqual(peerEnds(connection(50000), 'LE'), { local: '0100007F:C350', remote: '0100007F:1BBD' });
    assert.equal(peerEnds({}, 'LE'), null, 'a socket already gone has no addresses');
  });
});

describe('the peer in a table', () => {
  const cases = [
    ['the peer of a connection from port 50000', connection(50000), 1000],
    ['a peer of another account', connection(50001), 65534],
    ['a peer from another loopback address', connection(50003, { remoteAddress: '127.0.0.2' }), 1001],
    ['the right port from another address', connection(50003), null],
    ['the right peer port for another service port', connection(50000, { localPort: 7102 }), null],
    ['a connection listed only from the service side', connection(50007), null],
    ['a port no line has', connection(50100), null],
    ['a peer in TIME_WAIT, held by no process', connection(50002), null],
    ['a line cut short', connection(50004), null],
    ['a line whose uid is not a number', connection(50005), null],
    ['a line without its slot number', connection(50006), null],
  ];
  for (const [name, conn, uid] of cases) {
    test(name, () => assert.equal(uidInTable(TABLE, peerEnds(conn, 'LE')), uid));
  }

  test('the header line alone holds nobody', () => {
    const header = TABLE.split('\n')[0];
    for (const port of [50000, 7101]) assert.equal(uidInTable(header, peerEnds(connection(port), 'LE')), null);
  });
});

describe('reading a table file', () => {
  const file = path.join(temp, 'tcp');
  writeFileSync(file, TABLE);
  const read = (conn, options = {}) => peerUid(conn, { file, order: 'LE', ...options });

  test('finds the peer whichever way the reads cut the lines', async () => {
    for (const chunk of [1, 7, 150, 64 * 1024]) {
      assert.deepEqual(await read(connection(50000), { chunk }), { ok: true, value: 1000 }, `chunk ${chunk}`);
      assert.deepEqual(await read(connection(50001), { chunk }), { ok: true, value: 65534 }, `chunk ${chunk}`);
    }
  });

  test('finds a peer on a last line without a line end', async () => {
    const short = path.join(temp, 'short');
    writeFileSync(short, TABLE.split('\n').slice(0, 4).join('\n'));
    for (const chunk of [5, 4096]) {
      assert.deepEqual(await peerUid(connection(50000), { file: short, order: 'LE', chunk }), { ok: true, value: 1000 }, `chunk ${chunk}`);
    }
  });

  test('a peer the table does not have is not found', async () => {
    const missing = await read(connection(50100));
    assert.equal(missing.ok, false);
    assert.match(missing.error, /its socket is not in/);
  });

  test('stops at the limit, and a peer past it is not found', async () => {
    const offset = TABLE.indexOf('0100007F:C351 ');
    assert.equal((await read(connection(50001), { limit: offset + 200 })).ok, true);
    const cut = await read(connection(50001), { limit: offset, chunk: 16 });
    assert.equal(cut.ok, false);
    assert.match(cut.error, new RegExp(`not in the first ${offset} bytes`));
  });

  test('a line far too long ends the reading', async () => {
    const long = path.join(temp, 'long');
    writeFileSync(long, `${'x'.repeat(100000)}\n${TABLE}`);
    const answer = await peerUid(connection(50000), { file: long, order: 'LE', chunk: 1024 });
    assert.equal(answer.ok, false);
    assert.match(answer.error, /too long/);
  });

  test('a table that cannot be read, or a connection that is not IPv4, is a failure', async () => {
    const unreadable = await peerUid(connection(50000), { file: path.join(temp, 'none') });
    assert.equal(unreadable.ok, false);
    assert.match(unreadable.error, /cannot be read \(ENOENT\)/);
    const v6 = await peerUid({ localAddress: '::1', localPort: 7101, remoteAddress: '::1', remotePort: 50000 }, { file });
    assert.equal(v6.ok, false);
  });
});

test("a real loopback connection is this process's own account", { skip: process.platform !== 'linux' && 'needs /proc/net/tcp' }, async () => {
  const accepted = [];
  const server = createServer((socket) => accepted.push(socket));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const client = createConnection(server.address().port, '127.0.0.1');
  try {
    await new Promise((resolve, reject) => client.once('connect', resolve).once('error', reject));
    const deadline = Date.now() + 5000;
    while (accepted.length === 0 && Date.now() < deadline) await new Promise((resolve) => setImmediate(resolve));
    assert.equal(accepted.length, 1, 'the server took the connection');
    assert.deepEqual(await peerUid(accepted[0]), { ok: true, value: process.getuid() });
  } finally {
    client.destroy();
    for (const socket of accepted) socket.destroy();
    server.close();
  }
});
