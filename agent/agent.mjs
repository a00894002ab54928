// The reference device agent: serves the till service on 127.0.0.1 at the
// configured port, proves itself to the shell that started it, and runs the
// till, kitchen, board and customer display screens.
//
//   node agent.mjs --config <runtime file>
//
// The shell hands it the listening socket as descriptor 3 (LISTEN_FDS=1,
// LISTEN_PID=its pid); run by hand, it binds the port itself. It ends when its
// standard input reaches end of input.
import { EventEmitter } from 'node:events';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { loadSettings } from './lib/config.mjs';
import { HelperBridge } from './lib/helper.mjs';
import { JsonFile } from './lib/json_file.mjs';
import { MENU } from './lib/menu.mjs';
import { createAgentServer } from './lib/server.mjs';
import { SignIn } from './lib/signin.mjs';
import { Till } from './lib/till.mjs';

// Taken out of the environment at once, so that no child (the biometric
// helpers) inherits it; it is never written anywhere.
const shellKey = process.env.LARKO_SHELL_KEY ?? '';
delete process.env.LARKO_SHELL_KEY;

// The socket the shell passed, if these name this process; variables left
// over from another process's start are not for it. Taken out of the
// environment like the key, so that no helper thinks a socket was passed to it.
const SHELL_SOCKET_FD = 3;
const socketFds = process.env.LISTEN_FDS;
const socketFromShell = socketFds !== undefined && process.env.LISTEN_PID === String(process.pid);
delete process.env.LISTEN_FDS;
delete process.env.LISTEN_PID;
delete process.env.LISTEN_FDNAMES;

const log = (line) => process.stdout.write(`[agent] ${line}\n`);
const complain = (line) => process.stderr.write(`[agent] ${line}\n`);

function configArgument(argv) {
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--config') return argv[i + 1] ?? null;
    if (argv[i].startsWith('--config=')) return argv[i].slice('--config='.length);
  }
  return null;
}

const runtimeFile = configArgument(process.argv.slice(2));
if (!runtimeFile) {
  complain('usage: node agent.mjs --config <runtime file>');
  process.exit(2);
}
const loaded = loadSettings(runtimeFile);
if (!loaded.ok) {
  complain(`cannot start: ${loaded.error}`);
  process.exit(2);
}
const settings = loaded.value;
if (!existsSync(path.join(settings.uiDist, 'index.html'))) log(`no till screen files in ${settings.uiDist}: the screens will not load`);
const dataFile = (name) => (settings.dataDir ? path.join(settings.dataDir, name) : null);

const events = new EventEmitter();
events.setMaxListeners(64);
const publish = (event) => events.emit('event', event);

const till = new Till({
  menu: MENU,
  file: new JsonFile(dataFile('orders.json'), { log }),
  cardPaymentMs: settings.cardPaymentMs,
  onChange: (what) => publish({ type: what }),
  log,
});
till.load();

const bridge = (kind) =>
  new HelperBridge({ kind, entry: settings.helpers[kind].entry, problem: settings.helpers[kind].problem, log });
const signIn = new SignIn({
  bridges: { fingerprint: bridge('fingerprint'), face: bridge('face') },
  // Templates are biometric data: readable by this user only.
  file: new JsonFile(dataFile('staff.json'), { mode: 0o600, log }),
  onEvent: publish,
  markActivity: () => till.markActivity(),
});
signIn.load();

const server = createAgentServer({ settings, shellKey, till, signIn, events, log });

let ending = false;
async function end(reason, code) {
  if (ending) return;
  ending = true;
  log(`${reason}; stopping`);
  setTimeout(() => process.exit(code), 3000).unref();
  server.close();
  server.closeAllConnections();
  till.stop();
  await Promise.allSettled([signIn.stop(), till.file.settled(), signIn.file.settled()]);
  process.exit(code);
}

// An agent that cannot take the shell's socket says so and ends. It never
// binds the port itself: the till's address is the shell's to hold.
const cannotTake = (why) => {
  complain(`cannot take the till service socket from the shell: ${why}`);
  process.exit(1);
};

const listenFailed = (error) => {
  if (socketFromShell) {
    cannotTake(error.code === 'EINVAL' ? `descriptor ${SHELL_SOCKET_FD} is not a socket to listen on (${error.message})` : `descriptor ${SHELL_SOCKET_FD}: ${error.message}`);
  }
  complain(`cannot listen on 127.0.0.1:${settings.port}: ${error.message}`);
  process.exit(1);
};
server.on('error', listenFailed);

const listening = () => {
  server.off('error', listenFailed);
  server.on('error', (error) => complain(`the till service failed to take a connection: ${error.message}`));
  if (socketFromShell) {
    // A socket for another address is not the till's, whoever passed it.
    const address = server.address();
    const tcp = address !== null && typeof address === 'object' && typeof address.address === 'string';
    if (!tcp) cannotTake(`it is not a TCP socket on 127.0.0.1:${settings.port}`);
    if (address.family !== 'IPv4' || address.address !== '127.0.0.1' || address.port !== settings.port) {
      const host = address.family === 'IPv6' ? `[${address.address}]` : address.address;
      cannotTake(`it is bound to ${host}:${address.port}, not to 127.0.0.1:${settings.port}`);
    }
  }
  log(`till service for ${settings.device || 'this device'} on http://127.0.0.1:${settings.port}${socketFromShell ? ' (socket from the shell)' : ''}`);
  if (!shellKey) log('no shell key was given: the health probe is answered without a proof');
};

if (!socketFromShell) server.listen({ host: '127.0.0.1', port: settings.port }, listening);
else if (socketFds !== '1') cannotTake(`LISTEN_FDS is ${JSON.stringify(socketFds)}; the till service takes exactly one socket`);
else server.listen({ fd: SHELL_SOCKET_FD }, listening);

process.stdin.on('end', () => end('standard input ended', 0));
process.stdin.on('error', () => end('standard input failed', 0));
process.stdin.resume();
process.on('SIGTERM', () => end('terminated', 0));
process.on('SIGINT', () => end('interrupted', 0));
