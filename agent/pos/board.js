// The menu board: the till's menu by category, refreshed now and then.
import { api, el, money, setCurrency } from './common.js';

const REFRESH_MS = 5 * 60 * 1000;

async function load() {
  try {
    const [info, menu] = await Promise.all([api('/api/info'), api('/api/menu')]);
    setCurrency(info.currency);
    document.getElementById('board').replaceChildren(
      ...menu.categories.map((category) =>
        el('section', {}, el('h2', {}, category),
          el('ul', {}, menu.items.filter((item) => item.category === category).map((item) =>
            el('li', {}, el('span', {}, item.name), el('span', { className: 'dots' }), el('span', { className: 'price' }, money(item.price))))))),
    );
  } catch {
    // Keep the board as it was; the next refresh tries again.
  }
}

function tick() {
  document.getElementById('clock').textContent = new Date().toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

load();
tick();
setInterval(load, REFRESH_MS);
setInterval(tick, 10000);
