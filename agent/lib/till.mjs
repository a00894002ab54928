// The till's business state: orders, card payments, the kitchen's view of
// them and the activity clock that the update guard reads.
import { randomBytes } from 'node:crypto';
import { performance } from 'node:perf_hooks';
import { ok, fail } from './result.mjs';

/** Closed and voided orders are kept this long for the kitchen screens, at most KEEP_FINISHED of them. */
const KEEP_FINISHED_MS = 12 * 3600 * 1000;
const KEEP_FINISHED = 200;
const MAX_QTY = 99;
const MAX_LINES = 60;
const STATUSES = new Set(['open', 'paid', 'closed', 'void']);

export const TEXTS = Object.freeze({
  noOrder: 'There is no such order on this till.',
  noItem: 'That item is not on the menu.',
  badQty: 'The quantity must be a whole number from 0 to 99.',
  tooManyLines: 'This order has too many lines; start another order.',
  noLine: 'That line is not on this order.',
  paying: 'A card payment is in progress.',
  readerBusy: 'The card reader is busy with another payment.',
  paid: 'This order is paid; start a new order.',
  finished: 'This order is already closed.',
  empty: 'Add something to the order first.',
  unpaid: "This order isn't paid yet.",
  badMethod: 'Choose card or cash.',
  paidNoVoid: "This order is paid, so it can't be voided here.",
});

const isActive = (order) => order.status === 'open' || order.status === 'paid';
const total = (order) => order.lines.reduce((sum, line) => sum + line.price * line.qty, 0);

/** The order as pages see it. */
export function orderView(order) {
  const { nextLine, ...view } = order;
  return { ...view, lines: order.lines.map((l) => ({ ...l })), total: total(order) };
}

export class Till {
  /**
   * @param {object} options
   * @param {readonly object[]} options.menu items {id, name, price, category, station}
   * @param {import('./json_file.mjs').JsonFile} options.file where the orders are kept
   * @param {number} options.cardPaymentMs how long a card payment takes
   * @param {() => number} [options.monotonic] milliseconds on a clock that never jumps
   * @param {() => Date} [options.wallClock] the local time
   * @param {(what: string) => void} [options.onChange] called after every change
   * @param {(line: string) => void} [options.log]
   */
  constructor({ menu, file, cardPaymentMs, monotonic = () => performance.now(), wallClock = () => new Date(), onChange = () => {}, log = () => {} }) {
    this.menu = new Map(menu.map((item) => [item.id, item]));
    this.file = file;
    this.cardPaymentMs = cardPaymentMs;
    this.monotonic = monotonic;
    this.wallClock = wallClock;
    this.onChange = onChange;
    this.log = log;
    this.orders = new Map();
    this.nextNumber = 1;
    this.currentId = null;
    this.timers = new Map();
    this.lastActivity = monotonic();
  }

  /** Takes up the orders kept in the file. A card payment cut off by a stop did not happen. */
  load() {
    const stored = this.file.read();
    if (!stored || typeof stored !== 'object' || !Array.isArray(stored.orders)) return;
    for (const order of stored.orders) {
      if (!order || typeof order.id !== 'string' || !STATUSES.has(order.status) || !Array.isArray(order.lines)) continue;
      if (order.payment && order.payment.state === 'pending') {
        this.log(`order ${order.number}: the card payment was cut off by a stop; the order is open again`);
        order.payment = null;
      }
      this.orders.set(order.id, order);
    }
    if (Number.isInteger(stored.nextNumber) && stored.nextNumber > 0) this.nextNumber = stored.nextNumber;
    if (typeof stored.current === 'string' && this.orders.has(stored.current)) this.currentId = stored.current;
  }

  /** Someone used the till. */
  markActivity() {
    this.lastActivity = this.monotonic();
  }

  /** What the update guard needs to know. */
  guard() {
    let open = 0;
    let card = false;
    for (const order of this.orders.values()) {
      if (isActive(order)) open += 1;
      if (order.payment?.state === 'pending') card = true;
    }
    const now = this.wallClock();
    return {
      card_busy: card,
      idle_ms: Math.max(0, Math.floor(this.monotonic() - this.lastActivity)),
      local_minutes: now.getHours() * 60 + now.getMinutes(),
      open_orders: open,
    };
  }

  /** Open and paid orders, oldest first, and the order the till is on. */
  active() {
    const orders = [...this.orders.values()].filter(isActive).sort((a, b) => a.createdAt - b.createdAt);
    return { orders: orders.map(orderView), current: this.currentId, card_busy: this.guard().card_busy };
  }

  get(id) {
    const order = this.orders.get(id);
    return order ? ok(orderView(order)) : fail(404, TEXTS.noOrder);
  }

  /** The order the customer should see, or null. */
  current() {
    const order = this.currentId ? this.orders.get(this.currentId) : undefined;
    return order && order.status !== 'void' ? orderView(order) : null;
  }

  create() {
    const order = {
      id: randomBytes(6).toString('hex'),
      number: this.nextNumber,
      status: 'open',
      lines: [],
      nextLine: 1,
      payment: null,
      bumped: [],
      createdAt: Date.now(),
      firedAt: null,
      closedAt: null,
    };
    this.nextNumber = this.nextNumber >= 999 ? 1 : this.nextNumber + 1;
    this.orders.set(order.id, order);
    this.currentId = order.id;
    return this.#changed(order);
  }

  select(id) {
    if (id !== null && !this.orders.has(id)) return fail(404, TEXTS.noOrder);
    this.currentId = id;
    this.markActivity();
    this.#save('current');
    return ok({ current: id });
  }

  addItem(id, itemId, qty = 1) {
    const order = this.#editable(id);
    if (!order.ok) return order;
    const item = this.menu.get(itemId);
    if (!item) return fail(400, TEXTS.noItem);
    if (!Number.isInteger(qty) || qty < 1 || qty > MAX_QTY) return fail(400, TEXTS.badQty);
    const lines = order.value.lines;
    const line = lines.find((l) => l.itemId === itemId);
    if (line) {
      line.qty = Math.min(MAX_QTY, line.qty + qty);
    } else {
      if (lines.length >= MAX_LINES) return fail(409, TEXTS.tooManyLines);
      lines.push({ line: order.value.nextLine++, itemId, name: item.name, price: item.price, qty, station: item.station });
    }
    return this.#changed(order.value);
  }

  /** Sets a line's quantity; 0 removes the line. */
  setQty(id, lineNo, qty) {
    const order = this.#editable(id);
    if (!order.ok) return order;
    if (!Number.isInteger(qty) || qty < 0 || qty > MAX_QTY) return fail(400, TEXTS.badQty);
    const lines = order.value.lines;
    const index = lines.findIndex((l) => l.line === lineNo);
    if (index < 0) return fail(404, TEXTS.noLine);
    if (qty === 0) lines.splice(index, 1);
    else lines[index].qty = qty;
    return this.#changed(order.value);
  }

  /** Cash is taken at once; a card payment keeps the reader busy for cardPaymentMs. */
  pay(id, method) {
    const order = this.#editable(id);
    if (!order.ok) return order;
    if (method !== 'card' && method !== 'cash') return fail(400, TEXTS.badMethod);
    if (order.value.lines.length === 0) return fail(409, TEXTS.empty);
    if (method === 'cash') {
      order.value.payment = { method, state: 'approved', startedAt: Date.now(), approvedAt: Date.now() };
      this.#fire(order.value);
      return this.#changed(order.value);
    }
    if (this.guard().card_busy) return fail(409, TEXTS.readerBusy);
    order.value.payment = { method, state: 'pending', startedAt: Date.now(), approvedAt: null };
    const timer = setTimeout(() => this.#approve(id), this.cardPaymentMs);
    this.timers.set(id, timer);
    return this.#changed(order.value);
  }

  /** Ends a paid order; an empty open order is simply dropped. */
  close(id) {
    const order = this.orders.get(id);
    if (!order) return fail(404, TEXTS.noOrder);
    if (order.payment?.state === 'pending') return fail(409, TEXTS.paying);
    if (!isActive(order)) return fail(409, TEXTS.finished);
    if (order.status === 'open' && order.lines.length > 0) return fail(409, TEXTS.unpaid);
    order.status = order.status === 'paid' ? 'closed' : 'void';
    order.closedAt = Date.now();
    return this.#changed(order);
  }

  /** Drops an unpaid order. */
  void(id) {
    const order = this.orders.get(id);
    if (!order) return fail(404, TEXTS.noOrder);
    if (order.payment?.state === 'pending') return fail(409, TEXTS.paying);
    if (order.status === 'paid') return fail(409, TEXTS.paidNoVoid);
    if (!isActive(order)) return fail(409, TEXTS.finished);
    order.status = 'void';
    order.closedAt = Date.now();
    return this.#changed(order);
  }

  /** Paid orders with lines still to make at any of `stations` (all when empty), oldest first. */
  tickets(stations) {
    const wanted = (station) => stations.length === 0 || stations.includes(station);
    const tickets = [];
    for (const order of this.orders.values()) {
      if (!order.firedAt || order.status === 'void') continue;
      const lines = order.lines.filter((l) => wanted(l.station) && !order.bumped.includes(l.station));
      if (lines.length === 0) continue;
      tickets.push({ id: order.id, number: order.number, firedAt: order.firedAt, status: order.status, lines });
    }
    tickets.sort((a, b) => a.firedAt - b.firedAt);
    return { tickets };
  }

  /** Marks the order's lines at `stations` (all when empty) as made. */
  bump(id, stations) {
    const order = this.orders.get(id);
    if (!order || !order.firedAt) return fail(404, TEXTS.noOrder);
    const all = [...new Set(order.lines.map((l) => l.station))];
    for (const station of stations.length === 0 ? all : stations) {
      if (all.includes(station) && !order.bumped.includes(station)) order.bumped.push(station);
    }
    this.markActivity();
    this.#save('kitchen');
    return ok({ id, bumped: [...order.bumped] });
  }

  /** Stops the payment timers (the agent is ending). */
  stop() {
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
  }

  #approve(id) {
    this.timers.delete(id);
    const order = this.orders.get(id);
    if (!order || order.payment?.state !== 'pending') return;
    order.payment.state = 'approved';
    order.payment.approvedAt = Date.now();
    this.#fire(order);
    this.#changed(order);
  }

  #fire(order) {
    order.status = 'paid';
    order.firedAt = Date.now();
  }

  #editable(id) {
    const order = this.orders.get(id);
    if (!order) return fail(404, TEXTS.noOrder);
    if (order.payment?.state === 'pending') return fail(409, TEXTS.paying);
    if (order.status === 'paid') return fail(409, TEXTS.paid);
    if (order.status !== 'open') return fail(409, TEXTS.finished);
    return ok(order);
  }

  #changed(order) {
    this.markActivity();
    this.#save('orders');
    return ok(orderView(order));
  }

  #save(what) {
    this.#prune();
    this.file.save({ version: 1, nextNumber: this.nextNumber, current: this.currentId, orders: [...this.orders.values()] });
    this.onChange(what);
  }

  #prune() {
    const cutoff = Date.now() - KEEP_FINISHED_MS;
    const finished = [...this.orders.values()].filter((o) => !isActive(o)).sort((a, b) => b.closedAt - a.closedAt);
    finished.forEach((order, index) => {
      if (index >= KEEP_FINISHED || (order.closedAt ?? 0) < cutoff) {
        this.orders.delete(order.id);
        if (this.currentId === order.id) this.currentId = null;
      }
    });
  }
}
