// The bridge's own script world, top frame only: forwards calls from the
// page to the native handler and hands the answer back. Each call carries
// the token the shell gave this document when it committed it, so a call is
// only ever judged as coming from the document that made it. Pages cannot
// reach this world.
(() => {
  const handler = window.webkit.messageHandlers.larko;
  const limit = 1 << 20;
  const queue = [];
  const reply = (text) =>
    document.dispatchEvent(new CustomEvent('larko-shell-reply', {detail: String(text)}));
  // The page script writes the id first; nothing else here parses the call.
  const idOf = (detail) => {
    const match = /^\{"id":(\d{1,15}),/.exec(detail.slice(0, 32));
    return match ? Number(match[1]) : null;
  };
  const fail = (detail, error) => reply(JSON.stringify({id: idOf(detail), ok: false, error}));
  const send = (detail) =>
    handler.postMessage(globalThis.__larkoToken + '\n' + detail).then(reply, (error) => fail(detail, String(error)));
  // Set by the shell once this document has committed; calls wait for it.
  globalThis.__larkoFlush = () => {
    for (const detail of queue.splice(0)) send(detail);
  };
  document.addEventListener('larko-shell-call', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    if (detail.length > limit) {
      fail(detail, `the call is larger than ${limit} bytes`);
      return;
    }
    if (typeof globalThis.__larkoToken === 'string') send(detail);
    else queue.push(detail);
  });
})();
