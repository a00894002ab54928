// A scripted update server for the updater's tests:
//   node update_server.mjs DIR [CERT KEY]
// Listens on 127.0.0.1 (http, and https with CERT and KEY), prints
// "{http port} {https port}" on one line, and answers each request from
// DIR/routes.json, read afresh each time: path (without query) -> answer
//   { status, body | file, headers, location, trickle, endless }
// trickle: one byte every 200 ms for ever; endless: bytes as fast as the
// client takes them. Each request's path and query is appended to
// DIR/requests.log.
import { appendFileSync, createReadStream, readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { join } from 'node:path';

const [dir, cert, key] = process.argv.slice(2);

function answer(request, response) {
  appendFileSync(join(dir, 'requests.log'), `${request.url}\n`);
  const routes = JSON.parse(readFileSync(join(dir, 'routes.json'), 'utf8'));
  const route = routes[request.url.split('?')[0]];
  if (!route) {
    response.writeHead(404).end('not found');
    return;
  }
  const headers = { ...(route.headers ?? {}) };
  if (route.location) headers.Location = route.location;
  response.writeHead(route.status ?? 200, headers);
  if (route.trickle) {
    const timer = setInterval(() => response.write('x'), 200);
    response.on('close', () => clearInterval(timer));
    return;
  }
  if (route.endless) {
    const chunk = Buffer.alloc(65536, 'x');
    const pump = () => {
      while (response.write(chunk)) {}
    };
    response.on('drain', pump);
    pump();
    return;
  }
  if (route.file) {
    createReadStream(route.file).pipe(response);
    return;
  }
  response.end(route.body ?? '');
}

const servers = [http.createServer(answer)];
if (cert) servers.push(https.createServer({ cert: readFileSync(cert), key: readFileSync(key) }, answer));
const ports = await Promise.all(
  servers.map((server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)))),
);
process.stdout.write(`${ports[0]} ${ports[1] ?? 0}\n`);
