// Small HTTP helpers for the till service: answers, request bodies, the host
// check and static files that never leave their directory.
import { createReadStream } from 'node:fs';
import { realpath, stat } from 'node:fs/promises';
import path from 'node:path';
import { ok, fail } from './result.mjs';

/** Request bodies above this many bytes are refused. */
export const BODY_LIMIT = 16 * 1024;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

const COMMON_HEADERS = { 'Cache-Control': 'no-store', 'X-Content-Type-Options': 'nosniff' };

/**
 * What the page files may do in a browser: load scripts, styles, images and
 * data from the till service only, with nothing inline, no plug-ins, no <base>
 * and no framing by another page. The shell's own scripts come in as user
 * scripts, which this does not govern.
 */
export const PAGE_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data:",
  "connect-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
  "frame-ancestors 'none'",
  "form-action 'self'",
].join('; ');

export function sendJson(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { ...COMMON_HEADERS, 'Content-Type': 'application/json', 'Content-Length': body.length, ...headers });
  res.end(body);
}

/** Failures travel as a plain sentence the page can show as it is. */
export function sendText(res, status, text, headers = {}) {
  const body = Buffer.from(text);
  res.writeHead(status, { ...COMMON_HEADERS, 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': body.length, ...headers });
  res.end(body);
}

/** Answers a result: its value as JSON, or its error text with its status. */
export function sendResult(res, result) {
  if (result.ok) sendJson(res, 200, result.value ?? null);
  else sendText(res, result.status || 500, result.error);
}

/**
 * True when the Host header names this service: 127.0.0.1 or localhost, with
 * this port or none. Another name means a page elsewhere has pointed its own
 * host name at this machine to reach the till.
 */
export function hostAllowed(host, port) {
  if (host === undefined) return true; // HTTP/1.0 may leave it out
  const match = /^(127\.0\.0\.1|localhost)(?::(\d+))?$/i.exec(host);
  return match !== null && (match[2] === undefined || Number(match[2]) === port);
}

/**
 * Reads a JSON object from the request body (none: {}). Only JSON requests
 * are taken, which a page of another site cannot send without asking first.
 */
export function readJson(req, limit = BODY_LIMIT) {
  const type = (req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
  if (type !== 'application/json') return Promise.resolve(fail(415, 'Requests must be sent as JSON.'));
  const declared = Number(req.headers['content-length'] ?? 0);
  if (declared > limit) return Promise.resolve(fail(413, 'The request is too large.'));
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    let done = false;
    const finish = (result) => {
      if (done) return;
      done = true;
      resolve(result);
    };
    req.on('data', (chunk) => {
      if (done) return;
      size += chunk.length;
      if (size > limit) {
        req.pause();
        finish(fail(413, 'The request is too large.'));
      } else {
        chunks.push(chunk);
      }
    });
    req.on('error', () => finish(fail(400, 'The request could not be read.')));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      if (text.trim() === '') return finish(ok({}));
      try {
        const value = JSON.parse(text);
        if (value && typeof value === 'object' && !Array.isArray(value)) finish(ok(value));
        else finish(fail(400, 'The request must be a JSON object.'));
      } catch {
        finish(fail(400, 'The request is not valid JSON.'));
      }
    });
  });
}

/**
 * The file under `root` that a URL path names, or a failure. Decoded "..",
 * dot files, backslashes and symbolic links that lead outside are refused.
 */
export async function resolveInside(root, urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return fail(400, 'Bad address.');
  }
  if (decoded.includes('\0') || decoded.includes('\\')) return fail(400, 'Bad address.');
  const parts = decoded.split('/').filter((part) => part !== '');
  if (parts.some((part) => part === '..')) return fail(403, 'That file is not served here.');
  if (parts.some((part) => part.startsWith('.'))) return fail(404, 'Not found.');
  let realRoot;
  let real;
  try {
    realRoot = await realpath(root);
    real = await realpath(path.join(realRoot, ...parts));
  } catch {
    return fail(404, 'Not found.');
  }
  if (real !== realRoot && !real.startsWith(realRoot + path.sep)) return fail(403, 'That file is not served here.');
  const info = await stat(real).catch(() => null);
  if (!info || !info.isFile()) return fail(404, 'Not found.');
  return ok({ file: real, size: info.size });
}

/** Sends a file from `root` for a GET or HEAD request, under the page policy. */
export async function serveStatic(req, res, root, urlPath) {
  const found = await resolveInside(root, urlPath);
  if (!found.ok) return sendText(res, found.status, found.error);
  const { file, size } = found.value;
  res.writeHead(200, {
    ...COMMON_HEADERS,
    'Content-Security-Policy': PAGE_POLICY,
    'Cache-Control': 'no-cache',
    'Content-Type': TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream',
    'Content-Length': size,
  });
  if (req.method === 'HEAD') return res.end();
  const stream = createReadStream(file);
  stream.on('error', () => res.destroy());
  stream.pipe(res);
}
