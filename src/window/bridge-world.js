// The bridge's own script world, top frame only: forwards calls from the
// page to the native handler and hands the answer back.
(() => {
  const handler = window.webkit.messageHandlers.larko;
  const reply = (text) =>
    document.dispatchEvent(new CustomEvent('larko-shell-reply', {detail: String(text)}));
  document.addEventListener('larko-shell-call', (event) => {
    if (typeof event.detail !== 'string') return;
    let id;
    try {
      id = JSON.parse(event.detail).id;
    } catch {
      return;
    }
    handler.postMessage(event.detail).then(reply, (error) =>
      reply(JSON.stringify({id, ok: false, error: String(error)})));
  });
})();
