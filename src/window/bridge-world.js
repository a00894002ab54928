// The bridge's own script world, top frame only: forwards calls from the
// page to the native handler and hands the answer back. Each call carries
// the token the shell gave this document when it committed it, so a call is
// only ever judged as coming from the document that made it. Pages cannot
// reach this world.
//
// What the shell would refuse without reading is refused here, so that a
// page cannot make the shell copy or parse anything it may not send: every
// call of a document that may call nothing, a call above the size the shell
// takes, and any call while the document already waits for as many
// answers as the shell allows. The shell checks all of it again.
(() => {
  const handler = window.webkit.messageHandlers.larko;
  // The shell's own limits (kCallLimits and kMaxCallsInFlight).
  const limit = 64 * 1024;
  const maxInFlight = 8;
  const tooMany = 'too many calls at once; wait for the answers';
  let inFlight = 0;
  const queue = [];
  const reply = (text) =>
    document.dispatchEvent(new CustomEvent('larko-shell-reply', {detail: String(text)}));
  // The page script writes the id first, then the command; nothing else
  // here parses the call.
  const idOf = (detail) => {
    const match = /^\{"id":(\d{1,15}),/.exec(detail.slice(0, 32));
    return match ? Number(match[1]) : null;
  };
  const commandOf = (detail) => {
    const match = /^\{"id":\d{1,15},"command":("[^"\\]{0,64}")/.exec(detail.slice(0, 100));
    return match ? JSON.parse(match[1]) : null;
  };
  const fail = (detail, error) => reply(JSON.stringify({id: idOf(detail), ok: false, error}));
  const refuse = (detail) => {
    const command = commandOf(detail);
    fail(detail, command === null ? 'the call is not a command'
      : `command ${command} is not allowed on this page`);
  };
  const send = (detail) => {
    if (!globalThis.__larkoMayCall) {
      refuse(detail);
      return;
    }
    inFlight += 1;
    const done = () => {
      inFlight -= 1;
    };
    handler.postMessage(globalThis.__larkoToken + '\n' + detail).then(
      (text) => {
        done();
        reply(text);
      },
      (error) => {
        done();
        fail(detail, String(error));
      });
  };
  // Set by the shell once this document has committed; calls wait for it.
  globalThis.__larkoFlush = () => {
    for (const detail of queue.splice(0)) send(detail);
  };
  document.addEventListener('larko-shell-call', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    if (globalThis.__larkoMayCall === false) {
      refuse(detail);
      return;
    }
    if (detail.length > limit) {
      fail(detail, `the call is larger than ${limit} bytes`);
      return;
    }
    if (inFlight + queue.length >= maxInFlight) {
      fail(detail, tooMany);
      return;
    }
    if (typeof globalThis.__larkoToken === 'string') send(detail);
    else queue.push(detail);
  });
})();
