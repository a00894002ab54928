// The till screen: ring up items, take card or cash, close orders; staff
// sign-in and the till app's commands live in their own panels.
import { api, el, listen, money, setCurrency } from './common.js';
import { ask, overlay } from './dialogs.js';
import { setUpShellPanel } from './shell.js';
import { setUpSignIn } from './signin.js';

const $ = (id) => document.getElementById(id);

let menu = { categories: [], items: [] };
let category = null;
let orders = [];
let currentId = null;
/** The order the till shows, also after it was closed (until another is chosen). */
let shown = null;
let note = { text: '', tone: '' };

function setNote(text, tone = '') {
  note = { text, tone };
  $('order-note').textContent = text;
  $('order-note').className = `note ${tone}`;
}

async function act(work) {
  try {
    return await work();
  } catch (error) {
    setNote(error.message, 'bad');
    return null;
  }
}

function renderMenu() {
  $('categories').replaceChildren(
    ...menu.categories.map((name) =>
      el('button', { ariaPressed: String(name === category), onclick: () => ((category = name), renderMenu()) }, name)),
  );
  $('items').replaceChildren(
    ...menu.items
      .filter((item) => item.category === category)
      .map((item) => el('button', { onclick: () => addItem(item.id) }, el('b', {}, item.name), el('span', {}, money(item.price)))),
  );
}

function renderOrder() {
  $('order-tabs').replaceChildren(
    ...orders.map((order) =>
      el('button', {
        className: order.status === 'paid' ? 'paid' : '',
        ariaPressed: String(order.id === currentId),
        onclick: () => select(order.id),
      }, `#${order.number}`)),
  );
  const order = shown;
  const editable = order && order.status === 'open' && order.payment?.state !== 'pending';
  const paying = order?.payment?.state === 'pending';
  $('order-title').textContent = !order
    ? 'New order'
    : `Order #${order.number}${order.status === 'paid' ? ' · paid' : ''}${order.status === 'closed' ? ' · closed' : ''}${order.status === 'void' ? ' · void' : ''}`;
  $('lines').replaceChildren(
    ...(order?.lines ?? []).map((line) =>
      el('li', {},
        el('span', {}, line.name),
        el('button', { disabled: !editable, ariaLabel: `One less ${line.name}`, onclick: () => setQty(line, line.qty - 1) }, '−'),
        el('span', { className: 'qty' }, line.qty),
        el('button', { disabled: !editable, ariaLabel: `One more ${line.name}`, onclick: () => setQty(line, line.qty + 1) }, '+'),
        el('span', {}, money(line.price * line.qty)))),
  );
  $('order-hint').hidden = Boolean(order?.lines.length);
  $('order-hint').textContent = order && order.status !== 'open' ? 'Tap an item to start the next order.' : 'Tap an item to start an order.';
  $('total').textContent = money(order?.total ?? 0);
  const hasLines = Boolean(order?.lines.length);
  $('pay-card').disabled = !editable || !hasLines;
  $('pay-cash').disabled = !editable || !hasLines;
  $('close-order').disabled = !order || paying || (order.status !== 'paid' && !(order.status === 'open' && !hasLines));
  $('void-order').disabled = !editable;
  if (paying) setNote('Card payment in progress: follow the card reader.', 'busy');
  else if (note.tone === 'busy') setNote('');
}

async function refresh() {
  const state = await act(() => api('/api/orders'));
  if (!state) return;
  orders = state.orders;
  currentId = state.current;
  shown = currentId ? orders.find((o) => o.id === currentId) ?? (await act(() => api(`/api/orders/${currentId}`))) : null;
  renderOrder();
}

/** The order to add to: the one shown when it can still change, else a new one. */
async function editableOrder() {
  if (shown && shown.status === 'open' && shown.payment?.state !== 'pending') return shown;
  return api('/api/orders', {});
}

async function addItem(itemId) {
  setNote('');
  await act(async () => {
    const order = await editableOrder();
    shown = await api(`/api/orders/${order.id}/items`, { item: itemId });
  });
  await refresh();
}

async function setQty(line, qty) {
  await act(async () => {
    shown = await api(`/api/orders/${shown.id}/lines/${line.line}`, { qty });
  });
  await refresh();
}

async function select(id) {
  setNote('');
  await act(() => api('/api/current', { id }));
  await refresh();
}

async function pay(method) {
  setNote(method === 'card' ? 'Starting the card payment…' : '', method === 'card' ? 'busy' : '');
  await act(() => api(`/api/orders/${shown.id}/pay`, { method }));
  await refresh();
  if (method === 'cash' && shown?.status === 'paid') setNote('Paid in cash. Close the order when it is handed over.', 'good');
}

async function closeOrder() {
  const number = shown.number;
  const done = await act(() => api(`/api/orders/${shown.id}/close`, {}));
  if (done) setNote(`Order #${number} is closed.`, 'good');
  await refresh();
}

async function voidOrder() {
  if (!(await ask(`Void order #${shown.number}? Its items are dropped.`, 'Void order'))) return;
  const done = await act(() => api(`/api/orders/${shown.id}/void`, {}));
  if (done) setNote(`Order #${done.number} was voided.`);
  await refresh();
}

function onEvent(event) {
  if (event.type === 'connected') {
    refresh();
    signIn.refresh();
  } else if (event.type === 'orders' || event.type === 'current') {
    const wasPaying = shown?.payment?.state === 'pending';
    refresh().then(() => {
      if (wasPaying && shown?.status === 'paid') setNote('Card payment approved. Close the order when it is handed over.', 'good');
    });
  } else if (event.type === 'staff' || event.type === 'readers') {
    signIn.refresh();
  } else if (event.type === 'capture') {
    signIn.onCapture(event);
  }
}

const shellPanel = setUpShellPanel();
const manage = overlay('manage', { onOpen: shellPanel.refreshNotice });
const signIn = setUpSignIn({
  onSignedIn: (signedIn) => {
    $('staff-chip').textContent = signedIn ? signedIn.staff : 'Nobody signed in';
    $('staff-chip').classList.toggle('on', Boolean(signedIn));
  },
});

$('open-manage').addEventListener('click', manage.open);
$('open-signin').addEventListener('click', signIn.open);
$('new-order').addEventListener('click', () => select(null));
$('pay-card').addEventListener('click', () => pay('card'));
$('pay-cash').addEventListener('click', () => pay('cash'));
$('close-order').addEventListener('click', closeOrder);
$('void-order').addEventListener('click', voidOrder);

// Browsing the menu is using the till too; the update guard reads it as idle time.
let lastPing = 0;
document.addEventListener('pointerdown', () => {
  if (Date.now() - lastPing < 5000) return;
  lastPing = Date.now();
  api('/api/activity', {}).catch(() => {});
}, { capture: true });

(async () => {
  // Both asked at once: the menu does not depend on the device's details.
  const [info, loaded] = await Promise.all([act(() => api('/api/info')), act(() => api('/api/menu'))]);
  if (info) {
    setCurrency(info.currency);
    $('device').textContent = info.device;
    document.title = info.device ? `Larko Till · ${info.device}` : 'Larko Till';
  }
  menu = loaded ?? menu;
  category = menu.categories[0] ?? null;
  renderMenu();
  listen(onEvent);
})();
