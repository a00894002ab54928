// Helpers shared by the till screens: the till service's JSON API, its event
// stream, money and small DOM builders. Texts always go in as plain text.

export const params = new URLSearchParams(location.search);

/** The till service's port, from "?agent=" or the page's own address. */
export function agentPort() {
  const given = Number(params.get('agent'));
  return Number.isInteger(given) && given > 0 && given < 65536 ? given : Number(location.port || 80);
}

/** Calls the till service: GET without a body, POST with one. Rejects with an Error carrying its text. */
export async function api(path, body) {
  const init = body === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
  let response;
  try {
    response = await fetch(path, init);
  } catch {
    throw new Error('The till service is not answering.');
  }
  if (!response.ok) throw new Error((await response.text()) || `The till service answered ${response.status}.`);
  return response.json();
}

/** Follows the till service's events; `onEvent` also gets {type: "connected"} after every (re)connection. */
export function listen(onEvent) {
  const notice = el('div', { className: 'offline', hidden: true }, 'Reconnecting to the till service…');
  document.body.append(notice);
  const source = new EventSource('/api/events');
  source.onopen = () => {
    notice.hidden = true;
    onEvent({ type: 'connected' });
  };
  source.onerror = () => {
    notice.hidden = false;
  };
  source.onmessage = (message) => {
    try {
      onEvent(JSON.parse(message.data));
    } catch {
      // A line we cannot read changes nothing on screen.
    }
  };
  return source;
}

let moneyFormat = null;
/** Sets the currency used by money(); null shows plain amounts. */
export function setCurrency(code) {
  moneyFormat = null;
  if (!code) return;
  try {
    moneyFormat = new Intl.NumberFormat(undefined, { style: 'currency', currency: code });
  } catch {
    moneyFormat = null;
  }
}

/** Cents as an amount. */
export function money(cents) {
  return moneyFormat ? moneyFormat.format(cents / 100) : (cents / 100).toFixed(2);
}

/** Builds an element: properties are assigned, children are nodes or plain text. */
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('aria')) node.setAttribute(`aria-${key.slice(4).toLowerCase()}`, String(value));
    else if (key === 'role') node.setAttribute('role', value);
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node[key] = value;
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

/** Minutes and seconds since `epochMs`. */
export function age(epochMs) {
  const seconds = Math.max(0, Math.floor((Date.now() - epochMs) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}
