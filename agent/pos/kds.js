// The kitchen screen: paid orders' lines for this screen's stations
// ("?stations=make,bar"; all when absent), bumped when made.
import { age, api, el, listen, params } from './common.js';

const LATE_MS = 5 * 60 * 1000;
const VERY_LATE_MS = 10 * 60 * 1000;

const stations = (params.get('stations') ?? '').split(',').map((s) => s.trim()).filter(Boolean);
let labels = new Map();
let tickets = [];

function label(station) {
  return labels.get(station) ?? station;
}

function render() {
  const now = Date.now();
  document.getElementById('tickets').replaceChildren(
    ...tickets.map((ticket) => {
      const waited = now - ticket.firedAt;
      const state = waited >= VERY_LATE_MS ? 'very-late' : waited >= LATE_MS ? 'late' : '';
      return el('article', { className: `ticket ${state}` },
        el('header', {}, el('b', {}, `#${ticket.number}`), el('span', { className: 'age' }, age(ticket.firedAt))),
        el('ul', {}, ticket.lines.map((line) =>
          el('li', {}, el('b', {}, `${line.qty}×`), el('span', {}, line.name), stations.length === 1 ? null : el('span', { className: 'station' }, label(line.station))))),
        el('button', { className: 'primary', onclick: () => bump(ticket) }, 'Bump'));
    }),
  );
  document.getElementById('empty').hidden = tickets.length > 0;
  document.getElementById('count').textContent = tickets.length === 1 ? '1 ticket' : tickets.length ? `${tickets.length} tickets` : 'No tickets';
  document.getElementById('clock').textContent = new Date().toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

async function refresh() {
  try {
    const query = stations.length ? `?stations=${encodeURIComponent(stations.join(','))}` : '';
    tickets = (await api(`/api/kitchen${query}`)).tickets;
  } catch {
    // The connection notice says the till service is away; keep the last tickets.
  }
  render();
}

async function bump(ticket) {
  tickets = tickets.filter((t) => t.id !== ticket.id);
  render();
  try {
    await api(`/api/kitchen/${ticket.id}/bump`, { stations });
  } catch {
    // Put it back: the next refresh shows what the till service holds.
  }
  refresh();
}

(async () => {
  try {
    const info = await api('/api/info');
    labels = new Map(info.allStations.map((s) => [s.id, s.label]));
    if (info.device) document.title = `Kitchen · ${info.device}`;
  } catch {
    // Labels fall back to the station names.
  }
  document.getElementById('stations').textContent = stations.length ? stations.map(label).join(', ') : 'All stations';
  listen((event) => {
    if (['connected', 'orders', 'kitchen'].includes(event.type)) refresh();
  });
  setInterval(render, 1000);
})();
