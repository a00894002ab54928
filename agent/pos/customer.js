// The customer display: what the till is ringing up, the card payment's
// progress and a thank-you, then the welcome screen again.
import { api, listen, el, money, setCurrency } from './common.js';

/** How long the thank-you stays after an order is closed. */
const THANKS_MS = 20000;

const $ = (id) => document.getElementById(id);
let order = null;
let welcomeTimer = null;

function render() {
  clearTimeout(welcomeTimer);
  const finished = order && order.status === 'closed' && Date.now() - order.closedAt > THANKS_MS;
  const showOrder = order && !finished && (order.lines.length > 0 || order.status !== 'open');
  $('welcome').hidden = Boolean(showOrder);
  $('order').hidden = !showOrder;
  if (!showOrder) return;
  $('number').textContent = `Order #${order.number}`;
  $('lines').replaceChildren(
    ...order.lines.map((line) => el('li', {}, el('b', {}, `${line.qty}×`), el('span', {}, line.name), el('span', {}, money(line.price * line.qty)))),
  );
  $('total').textContent = money(order.total);
  const status = $('status');
  if (order.payment?.state === 'pending') {
    status.textContent = 'Please follow the card reader.';
    status.className = 'status busy';
  } else if (order.status === 'paid' || order.status === 'closed') {
    status.textContent = `Thank you! Your order number is ${order.number}.`;
    status.className = 'status good';
  } else {
    status.textContent = '';
    status.className = 'status';
  }
  if (order.status === 'closed') welcomeTimer = setTimeout(render, THANKS_MS - (Date.now() - order.closedAt) + 50);
}

async function refresh() {
  try {
    const state = await api('/api/customer');
    setCurrency(state.currency);
    $('welcome-device').textContent = state.device;
    order = state.order;
  } catch {
    // Keep what is shown until the till service answers again.
  }
  render();
}

listen((event) => {
  if (['connected', 'orders', 'current'].includes(event.type)) refresh();
});
