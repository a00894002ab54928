// Reads the runtime file the shell writes before it starts the agent: the
// device configuration plus "uiDist", "configFiles" and the helper entries.
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ok, fail } from './result.mjs';

const DEFAULT_CARD_PAYMENT_MS = 4000;

/** Where the page files are when the runtime file does not say. */
function defaultUiDist() {
  const here = path.dirname(fileURLToPath(import.meta.url));
  // Source tree: agent/lib -> agent/pos; installed: resources/agent/lib -> resources/pos.
  const beside = path.resolve(here, '..', 'pos');
  return existsSync(beside) ? beside : path.resolve(here, '..', '..', 'pos');
}

function stringOr(value, fallback) {
  return typeof value === 'string' ? value : fallback;
}

/** A helper entry {"helper": path, "args": [texts]}, or null when absent or unusable. */
function helperEntry(value) {
  if (value === undefined || value === null) return { entry: null, problem: null };
  if (
    typeof value !== 'object' ||
    typeof value.helper !== 'string' ||
    value.helper === '' ||
    !(value.args === undefined || (Array.isArray(value.args) && value.args.every((a) => typeof a === 'string')))
  ) {
    return { entry: null, problem: 'its entry in the runtime file is not usable' };
  }
  return { entry: { helper: value.helper, args: value.args ?? [] }, problem: null };
}

/**
 * The agent's settings from the parsed runtime object. Only the port is
 * required; everything else has a default.
 */
export function settingsFrom(runtime, runtimePath = '') {
  if (runtime === null || typeof runtime !== 'object' || Array.isArray(runtime)) {
    return fail(0, 'the runtime file does not hold a JSON object');
  }
  const port = runtime.port;
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    return fail(0, 'the runtime file has no usable "port"');
  }
  const store = typeof runtime.store === 'string' && runtime.store !== '' && runtime.store !== 'pending' ? runtime.store : null;
  const stations = Array.isArray(runtime.screenStations)
    ? runtime.screenStations.filter((s) => typeof s === 'string')
    : [];
  const card = runtime.cardPaymentMs;
  const base = runtimePath ? path.dirname(runtimePath) : process.cwd();
  const dataDir = stringOr(runtime.dataDir, '');
  const uiDist = stringOr(runtime.uiDist, '');
  const fingerprint = helperEntry(runtime.fingerprint);
  const face = helperEntry(runtime.face);
  return ok({
    port,
    device: stringOr(runtime.device, ''),
    role: stringOr(runtime.role, 'till'),
    store,
    stations,
    currency: typeof runtime.currency === 'string' && /^[A-Z]{3}$/.test(runtime.currency) ? runtime.currency : null,
    // An empty dataDir keeps the till's state in memory only.
    dataDir: dataDir === '' ? '' : path.resolve(base, dataDir),
    uiDist: uiDist === '' ? defaultUiDist() : path.resolve(base, uiDist),
    cardPaymentMs: Number.isInteger(card) && card >= 0 && card <= 120000 ? card : DEFAULT_CARD_PAYMENT_MS,
    helpers: { fingerprint, face },
  });
}

/** Reads and checks the runtime file at `file`. */
export function loadSettings(file) {
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch (error) {
    return fail(0, `${file}: ${error.message}`);
  }
  let runtime;
  try {
    runtime = JSON.parse(text);
  } catch (error) {
    return fail(0, `${file} is not valid JSON: ${error.message}`);
  }
  const settings = settingsFrom(runtime, file);
  return settings.ok ? settings : fail(0, `${file}: ${settings.error}`);
}
