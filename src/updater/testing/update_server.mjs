// A scripted update server for the updater's tests:
//   node update_server.mjs DIR [CERT KEY]
// Listens on 127.0.0.1 (http, and https with CERT and KEY), prints
// "{http port} {https port}" on one line, and answers each request from
// DIR/routes.json, read afresh each time: path (without query) -> answer
//   { status, body | file, headers, location, trickle, endless, etag, cut, rate }
// trickle: one byte every 200 ms for ever; endless: bytes as fast as the
// client takes them. A file with an etag is served with that ETag and
// answers "Range: bytes=N-" with 206 while If-Range (when sent) matches;
// cut: for the k-th request of the route since the requests were last
// taken, the connection is dropped once the position in the file reaches
// cut[k] of its size. Each request's path and query is appended to
// DIR/requests.log (with "range=N-" and "if-range=…" when asked), and the
// body bytes each answer sent to DIR/served.log. rate: at most that many
// bytes a second (with an etag).
import { appendFileSync, createReadStream, existsSync, readFileSync, statSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { join } from 'node:path';

const [dir, cert, key] = process.argv.slice(2);

const seen = new Map();

// Sends bytes [from, end) of `file`, dropping the connection at `cutAt`,
// at most `rate` bytes a second when given (a network, not the loopback).
function sendFile(response, file, from, cutAt, rate) {
  const end = statSync(file).size;
  const stop = cutAt !== undefined && cutAt > from ? Math.min(cutAt, end) : end;
  let sent = 0;
  const started = Date.now();
  const stream = createReadStream(file, {start: from, end: stop - 1, highWaterMark: 256 * 1024});
  const finish = () => {
    // Logged before the client can see the end, so a test that reads the
    // log after its transfer finds every answer in it.
    appendFileSync(join(dir, 'served.log'), `${sent}\n`);
    if (stop < end) response.socket.destroy();
    else response.end();
  };
  stream.on('data', (chunk) => {
    sent += chunk.length;
    const flowing = response.write(chunk);
    const ahead = rate ? (sent / rate) * 1000 - (Date.now() - started) : 0;
    if (flowing && ahead <= 1) return;
    stream.pause();
    const resume = () => (ahead > 1 ? setTimeout(() => stream.resume(), ahead) : stream.resume());
    if (flowing) resume();
    else response.once('drain', resume);
  });
  stream.on('end', finish);
  response.on('close', () => stream.destroy());
}

function answer(request, response) {
  const range = request.headers.range ? ` range=${request.headers.range.replace('bytes=', '')}` : '';
  const ifRange = request.headers['if-range'] ? ` if-range=${request.headers['if-range']}` : '';
  // Requests are counted (for `cut`) since the test last took the log.
  if (!existsSync(join(dir, 'requests.log'))) seen.clear();
  appendFileSync(join(dir, 'requests.log'), `${request.url}${range}${ifRange}\n`);
  const routes = JSON.parse(readFileSync(join(dir, 'routes.json'), 'utf8'));
  const path = request.url.split('?')[0];
  const route = routes[path];
  if (!route) {
    response.writeHead(404).end('not found');
    return;
  }
  if (route.etag) {
    const count = seen.get(path) ?? 0;
    seen.set(path, count + 1);
    const size = statSync(route.file).size;
    const cutAt = route.cut?.[count] !== undefined ? Math.floor(route.cut[count] * size) : undefined;
    const asked = /^bytes=(\d+)-$/.exec(request.headers.range ?? '');
    const same = !request.headers['if-range'] || request.headers['if-range'] === route.etag;
    const headers = {ETag: route.etag, 'Accept-Ranges': 'bytes', ...(route.headers ?? {})};
    if (asked && same && Number(asked[1]) < size) {
      const from = Number(asked[1]);
      response.writeHead(206, {...headers, 'Content-Length': size - from,
        'Content-Range': `bytes ${from}-${size - 1}/${size}`});
      sendFile(response, route.file, from, cutAt, route.rate);
    } else {
      response.writeHead(200, {...headers, 'Content-Length': size});
      sendFile(response, route.file, 0, cutAt, route.rate);
    }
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
