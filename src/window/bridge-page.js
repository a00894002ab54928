// The page side of the command bridge, injected into the top frame only.
// Calls travel as DOM events to the bridge's own script world, which alone
// can reach the native handler; frames and other worlds never see it.
(() => {
  if (window.larkoShell) return;
  const pending = new Map();
  let next = 1;
  document.addEventListener('larko-shell-reply', (event) => {
    let reply;
    try {
      reply = JSON.parse(event.detail);
    } catch {
      return;
    }
    const call = pending.get(reply && reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value);
    else call.reject(String(reply.error));
  });
  const invoke = (command, args) =>
    new Promise((resolve, reject) => {
      const id = next++;
      let detail;
      try {
        detail = JSON.stringify({id, command: String(command), args: args === undefined ? {} : args});
      } catch (error) {
        reject('the arguments cannot be sent: ' + error);
        return;
      }
      pending.set(id, {resolve, reject});
      document.dispatchEvent(new CustomEvent('larko-shell-call', {detail}));
    });
  Object.defineProperty(window, 'larkoShell', {
    value: Object.freeze({invoke}),
    writable: false,
    configurable: false,
  });
})();
