// Overlays of the till screen: panels that open and close, and a
// confirmation that answers true or false.

/** Wires an overlay: `open()` shows it, its [data-close] buttons and a tap beside the panel hide it. */
export function overlay(id, { onOpen = () => {}, onClose = () => {} } = {}) {
  const node = document.getElementById(id);
  const close = () => {
    if (node.hidden) return;
    node.hidden = true;
    onClose();
  };
  node.querySelectorAll('[data-close]').forEach((button) => button.addEventListener('click', close));
  node.addEventListener('click', (event) => {
    if (event.target === node) close();
  });
  return {
    open() {
      node.hidden = false;
      onOpen();
    },
    close,
    get isOpen() {
      return !node.hidden;
    },
  };
}

/** Asks a yes/no question over everything else; resolves true only for yes. */
export function ask(text, yesLabel = 'Yes') {
  const node = document.getElementById('confirm');
  document.getElementById('confirm-text').textContent = text;
  const yes = document.getElementById('confirm-yes');
  const no = document.getElementById('confirm-no');
  yes.textContent = yesLabel;
  node.hidden = false;
  return new Promise((resolve) => {
    const done = (answer) => {
      node.hidden = true;
      yes.onclick = no.onclick = null;
      resolve(answer);
    };
    yes.onclick = () => done(true);
    no.onclick = () => done(false);
  });
}
