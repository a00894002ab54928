// The staff sign-in panel: enrol and identify with the fingerprint reader or
// the face camera, touch buttons for the mock reader, the enrolled staff.
import { api, el } from './common.js';
import { ask, overlay } from './dialogs.js';

const KINDS = [
  { kind: 'fingerprint', title: 'Fingerprint', place: 'Place a finger on the reader.', same: 'the same finger' },
  { kind: 'face', title: 'Face', place: 'Look at the camera.', same: 'your face' },
];
const MOCK_FINGERS = [
  ['left-index', 'Left index'],
  ['right-index', 'Right index'],
  ['right-thumb', 'Right thumb'],
];

function readerText(description) {
  const { state, message, reader } = description;
  if (state === 'off' || state === 'failed') return message;
  if (state === 'starting') return 'Starting the reader…';
  if (state === 'stopped') return message ?? 'The reader starts when this panel opens.';
  if (reader && reader.present === false) return reader.error || 'No reader is connected.';
  return reader ? `${reader.model || 'Reader'} is ready.` : 'Ready.';
}

export function setUpSignIn({ onSignedIn }) {
  const views = new Map();
  let overview = null;

  const panel = overlay('signin', {
    onOpen: () => {
      refresh();
      for (const { kind } of KINDS) api(`/api/signin/${kind}/status`, {}).catch(() => {}).finally(refresh);
    },
  });

  for (const info of KINDS) {
    const status = el('p', { className: 'quiet' }, '…');
    const progress = el('p', { className: 'progress', role: 'status' });
    const touches = el('div', { className: 'touches row', hidden: true }, el('span', { className: 'quiet' }, 'Mock reader, touch with:'));
    for (const [finger, label] of MOCK_FINGERS) {
      touches.append(el('button', { onclick: () => touch(info.kind, finger) }, label));
    }
    const signInButton = el('button', { className: 'primary', onclick: () => identify(info) }, 'Sign in');
    const enrolButton = el('button', { onclick: () => enrol(info) }, 'Enrol');
    const cancelButton = el('button', { className: 'quiet', onclick: () => api(`/api/signin/${info.kind}/cancel`, {}).catch(() => {}) }, 'Cancel');
    const box = el('div', { className: 'reader' }, el('h3', {}, info.title), status, progress, el('div', { className: 'row' }, signInButton, enrolButton, cancelButton), touches);
    document.getElementById('readers').append(box);
    views.set(info.kind, { status, progress, touches, signInButton, enrolButton });
  }

  const say = (kind, text, tone = '') => {
    const { progress } = views.get(kind);
    progress.className = `progress ${tone}`;
    progress.textContent = text;
  };

  async function identify(info) {
    say(info.kind, info.place);
    try {
      const { staff } = await api(`/api/signin/${info.kind}/identify`, {});
      if (staff) say(info.kind, `Signed in as ${staff}.`, 'good');
      else say(info.kind, 'Not recognised. Try again, or ask a manager to enrol you.', 'bad');
    } catch (error) {
      say(info.kind, error.message, 'bad');
    }
    refresh();
  }

  async function enrol(info) {
    const name = document.getElementById('enrol-name').value.trim();
    if (!name) return say(info.kind, 'Type the name of the person to enrol first.', 'bad');
    say(info.kind, `${info.place} Use ${info.same} each time.`);
    try {
      const result = await api(`/api/signin/${info.kind}/enroll`, { staff: name });
      say(info.kind, `${result.staff} is enrolled.`, 'good');
      document.getElementById('enrol-name').value = '';
    } catch (error) {
      say(info.kind, error.message, 'bad');
    }
    refresh();
  }

  async function touch(kind, finger) {
    try {
      await api(`/api/signin/${kind}/touch`, { finger });
    } catch (error) {
      say(kind, error.message, 'bad');
    }
  }

  async function forget(name) {
    if (!(await ask(`Remove ${name}'s enrolled fingerprints and faces from this till?`, 'Remove'))) return;
    try {
      await api('/api/signin/forget', { staff: name });
    } catch (error) {
      document.getElementById('signed-in').textContent = error.message;
    }
    refresh();
  }

  function render() {
    if (!overview) return;
    for (const { kind } of KINDS) {
      const description = overview.readers[kind];
      const view = views.get(kind);
      view.status.textContent = readerText(description);
      view.status.className = description.state === 'failed' || description.reader?.present === false ? 'bad' : 'quiet';
      const usable = description.state !== 'off';
      view.signInButton.disabled = view.enrolButton.disabled = !usable;
      view.touches.hidden = description.reader?.format !== 'mock';
    }
    const signedIn = overview.signedIn;
    document.getElementById('signed-in').textContent = signedIn ? `${signedIn.staff} is signed in.` : 'Nobody is signed in.';
    document.getElementById('sign-out').hidden = !signedIn;
    const list = document.getElementById('staff-list');
    list.replaceChildren(
      ...overview.staff.map((person) =>
        el('li', {}, el('span', {}, person.name),
          el('span', { className: 'quiet' }, `${person.fingerprint} fingerprint${person.fingerprint === 1 ? '' : 's'}, ${person.face} face${person.face === 1 ? '' : 's'}`),
          el('button', { className: 'quiet', onclick: () => forget(person.name) }, 'Remove'))),
    );
    if (overview.staff.length === 0) list.append(el('li', { className: 'quiet' }, 'Nobody is enrolled yet.'));
    onSignedIn(signedIn);
  }

  async function refresh() {
    try {
      overview = await api('/api/signin');
      render();
    } catch {
      // The connection notice already says the till service is away.
    }
  }

  document.getElementById('sign-out').addEventListener('click', async () => {
    await api('/api/signin/signout', {}).catch(() => {});
    refresh();
  });

  /** Progress of a capture, as the till service reports it. */
  function onCapture(event) {
    if (!views.has(event.kind) || !event.progress) return;
    const { progress } = event;
    if (typeof progress.retry === 'string') say(event.kind, progress.retry, 'bad');
    else if (Number.isInteger(progress.stage)) say(event.kind, `Capture ${progress.stage} of ${progress.of} taken.`);
  }

  return { open: panel.open, refresh, onCapture };
}
