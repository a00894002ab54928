// Results as values: every operation that can fail for a reason the person at
// the till should read answers one of these instead of throwing.

/** A success carrying `value`. */
export const ok = (value) => ({ ok: true, value });

/** A failure: an HTTP status for the page and a plain sentence to show. */
export const fail = (status, error) => ({ ok: false, status, error });
